#include "common/handoff.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace common::handoff {
namespace {

using Json = nlohmann::ordered_json;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A path as its prefix, its root and its names. The prefix is a drive ("C:") or the server
// and share of a UNC path ("\\srv\share", which also takes in the device forms "\\?\..."
// and "\\.\..."); the root is a separator after the prefix or at the start. Empty names
// (from repeated or trailing separators) and "." names are dropped, except a "." that
// begins a relative path; ".." stays a name, since it cannot be resolved without the
// file system. Everything compares exactly, letter case included.
struct Components {
  enum class Prefix { none, drive, unc } prefix = Prefix::none;
  std::vector<std::string_view> prefix_names;  // the drive; or the server and the share
  bool rooted = false;
  std::vector<std::string_view> names;
  bool operator==(const Components&) const = default;
};

// The name of `p` that begins at `start` and ends before the next separator.
std::string_view name_at(std::string_view p, std::size_t start) {
  std::size_t end = start;
  while (end < p.size() && !is_separator(p[end])) ++end;
  return p.substr(start, end - start);
}

Components components_of(std::string_view p) {
  Components out;
  std::size_t at = 0;
  if (p.size() > 2 && is_separator(p[0]) && is_separator(p[1]) && !is_separator(p[2])) {
    out.prefix = Components::Prefix::unc;
    const std::string_view server = name_at(p, 2);
    at = 2 + server.size();
    std::string_view share;  // none after a lone server: "\\srv"
    if (at < p.size()) {
      share = name_at(p, at + 1);
      at += 1 + share.size();
    }
    out.prefix_names = {server, share};
  } else if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') {
    out.prefix = Components::Prefix::drive;
    out.prefix_names = {p.substr(0, 2)};
    at = 2;
  }
  out.rooted = at < p.size() && is_separator(p[at]);
  const std::size_t first = at;
  while (at <= p.size()) {
    const std::string_view name = name_at(p, at);
    const bool leading_dot = name == "." && at == first;
    if (!name.empty() && (name != "." || leading_dot)) out.names.push_back(name);
    at += name.size() + 1;
  }
  return out;
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(key));
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> extract_install_path(const Json& manifest) {
  const Json* plugins = member(manifest, "plugins");
  if (!plugins) return std::nullopt;
  const Json* records = member(*plugins, PLUGIN_ID);
  if (!records || !records->is_array() || records->empty()) return std::nullopt;
  // Only the first installation record counts, whatever the later ones hold.
  const Json* install_path = member(records->front(), "installPath");
  if (!install_path || !install_path->is_string()) return std::nullopt;
  return install_path->get<std::string>();
}

bool same_components(std::string_view a, std::string_view b) { return components_of(a) == components_of(b); }

bool is_same_file(const path& a, const path& b) {
  if (same_components(a.native(), b.native())) return true;
  auto canonical_a = platform::fs::canonicalize(a);
  auto canonical_b = platform::fs::canonicalize(b);
  if (!canonical_a || !canonical_b) return false;
  // Resolved paths are in the system's normal form, where only '/' separates: a
  // backslash inside a resolved path is part of a file name and must not split it.
  return *canonical_a == *canonical_b;
}

}  // namespace common::handoff

namespace common::handoff::tests {
namespace {

constexpr bool is_env_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

nlohmann::ordered_json manifest(std::string_view text) {
  auto parsed = common::json_text::parse(text);
  if (!parsed) selftest::fail("manifest text must parse: " + std::string(text));
  return std::move(*parsed);
}

void require_none(std::string_view manifest_text) {
  selftest::require_eq(extract_install_path(manifest(manifest_text)), std::nullopt,
                       "no install path expected in " + std::string(manifest_text));
}

}  // namespace

KIV_CHECK(extract_from_valid_manifest) {
  selftest::require_eq(
      extract_install_path(manifest(
          R"({"version": 2, "plugins": {"qep@tarnly": [{"installPath": "/path/to/qep", "version": "1.8.5"}]}})")),
      std::optional<std::string>("/path/to/qep"), "install path of qep@tarnly");
}

KIV_CHECK(missing_plugin_returns_none) {
  require_none(R"({"version": 2, "plugins": {"other@mp": [{"installPath": "/x"}]}})");
}

KIV_CHECK(malformed_structure_returns_none) { require_none(R"({"plugins": "not an object"})"); }

KIV_CHECK(missing_install_path_field_returns_none) {
  require_none(R"({"plugins": {"qep@tarnly": [{"version": "1.8.5"}]}})");
}

KIV_CHECK(empty_array_returns_none) { require_none(R"({"plugins": {"qep@tarnly": []}})"); }

KIV_CHECK(is_same_file_literal_equality) {
  const path p = "/some/path/kiv.exe";
  selftest::require(is_same_file(p, p), "a path must be the same file as itself");
}

KIV_CHECK(is_same_file_nonexistent_returns_false) {
  selftest::require(!is_same_file("/nonexistent/a/kiv.exe", "/nonexistent/b/kiv.exe"),
                    "two different missing files must not be the same file");
}

KIV_CHECK(is_same_file_same_canonical_via_tempfile) {
  selftest::TempDir tmp;
  const path file = tmp.path() / "x.exe";
  selftest::require_ok(platform::fs::write_file(file, ""), "write x.exe");
  selftest::require(is_same_file(file, file), "x.exe must be the same file as itself");
  selftest::require(is_same_file(file, tmp.path() / "." / "x.exe"),
                    "x.exe must be the same file as dir/./x.exe");
}

KIV_CONST(env_var_constants_are_stable);
static_assert(is_env_name(KIV_HANDOFF_CHILD) && is_env_name(UNDER_WRAPPER_ENV));
static_assert(KIV_HANDOFF_CHILD.starts_with("KIV_") && UNDER_WRAPPER_ENV.starts_with("KIV_"));
static_assert(KIV_HANDOFF_CHILD != UNDER_WRAPPER_ENV);

KIV_CONST(handoff_child_env_constant_stable);
static_assert(KIV_HANDOFF_CHILD == "KIV_HANDOFF_CHILD");

KIV_CONST(under_wrapper_env_constant_stable);
static_assert(UNDER_WRAPPER_ENV == "KIV_UNDER_WRAPPER");

}  // namespace common::handoff::tests
