#include "kiv/plugin_session_start.h"

#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::plugin_session_start {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view KIV_EXPORT_PREFIX = "export KIV=\"";

// Lines end at a line feed, which takes a carriage return right before it along. Text
// after the last line feed is one more line, its carriage return kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

// True when `object` has a member `key` that is a text equal to `want`.
bool has_text(const Json& object, const char* key, std::string_view want) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The pairs that an ordered object keeps, in their order. Growing them copies each pair
// whole (the key is const, so a pair cannot be moved), so they are sized before filling.
using Members = Json::object_t::Container;

Members& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }
const Members& members_of(const Json& object) { return object.get_ref<const Json::object_t&>(); }

// A deep copy that takes no stack per level: the JSON library's own copy recurses once
// for each level, and the parser accepts documents nested far deeper than a stack holds.
Json copy_of(const Json& source) {
  Json copy;
  std::vector<std::pair<const Json*, Json*>> pending{{&source, &copy}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    // The children are placed first, as nulls, and filled in later turns.
    if (from->is_object()) {
      const auto& from_members = members_of(*from);
      *to = Json::object();
      auto& to_members = members_of(*to);
      to_members.reserve(from_members.size());
      for (const auto& member : from_members) to_members.emplace_back(member.first, nullptr);
      for (std::size_t i = 0; i < from_members.size(); ++i)
        pending.emplace_back(&from_members[i].second, &to_members[i].second);
    } else if (from->is_array()) {
      const auto& from_items = from->get_ref<const Json::array_t&>();
      *to = Json::array();
      auto& to_items = to->get_ref<Json::array_t&>();
      to_items.resize(from_items.size());
      for (std::size_t i = 0; i < from_items.size(); ++i) pending.emplace_back(&from_items[i], &to_items[i]);
    } else {
      *to = *from;
    }
  }
  return copy;
}

}  // namespace

std::optional<std::string> parse_kiv(std::string_view text) {
  std::optional<std::string> result;
  for (auto line : split_lines(text)) {
    if (!line.starts_with(KIV_EXPORT_PREFIX)) continue;
    line.remove_prefix(KIV_EXPORT_PREFIX.size());
    const auto close = line.find('"');
    if (close == std::string_view::npos) continue;
    result = std::string(line.substr(0, close));
  }
  return result;
}

std::optional<Json> compute_settings_update(const Json& current, std::string_view kiv,
                                            std::string_view live) {
  if (!current.is_object()) return std::nullopt;
  const auto env = current.find("env");
  if (env != current.end() && env->is_object() && has_text(*env, "KIV", kiv) && has_text(*env, "LIVE", live))
    return std::nullopt;

  Json wanted = Json::object();
  wanted["KIV"] = std::string(kiv);
  wanted["LIVE"] = std::string(live);
  // Room for one more member, so that adding `env` moves none of the others.
  Json updated = Json::object();
  auto& members = members_of(updated);
  members.reserve(current.size() + 1);
  for (const auto& [key, value] : members_of(current)) members.emplace_back(key, copy_of(value));
  // Assigning to an existing key keeps its position, a new key goes last.
  updated["env"] = std::move(wanted);
  return updated;
}

}  // namespace kiv::plugin_session_start

namespace kiv::plugin_session_start::tests {
namespace {

using Json = nlohmann::ordered_json;

// The member names of an object, in order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The update must be present and an object whose `env` holds the two texts.
const Json& require_env(const std::optional<Json>& updated, std::string_view kiv, std::string_view live) {
  selftest::require(updated.has_value(), "an update should be returned");
  selftest::require(updated->is_object(), "the update should be an object");
  const auto env = updated->find("env");
  selftest::require(env != updated->end(), "the update should have env");
  selftest::require(env->is_object(), "env should be an object");
  selftest::require(has_text(*env, "KIV", kiv), "env.KIV should be " + platform::text::quoted(kiv));
  selftest::require(has_text(*env, "LIVE", live), "env.LIVE should be " + platform::text::quoted(live));
  return *updated;
}

}  // namespace

KIV_CHECK(parse_kiv_returns_last_export_line) {
  const std::string text =
      "export KIV=\"/old/path/kiv.exe\"\n"
      "export LIVE=\"/old/path/kiv.exe live\"\n"
      "export KIV=\"/new/path/kiv.exe\"\n";
  selftest::require_eq(parse_kiv(text), std::optional<std::string>("/new/path/kiv.exe"),
                       "the last KIV line wins");
}

KIV_CHECK(parse_kiv_returns_none_when_absent) {
  selftest::require_eq(parse_kiv("export KIV_SESSION_ID=\"abc\"\n"), std::optional<std::string>(),
                       "no KIV line");
}

KIV_CHECK(match_returns_none) {
  Json doc = Json::object();
  doc["env"] = Json::object({{"KIV", "X"}, {"LIVE", "X live"}});
  selftest::require(!compute_settings_update(doc, "X", "X live").has_value(),
                    "matching env should need no update");
}

KIV_CHECK(non_object_root_returns_none) {
  selftest::require(!compute_settings_update(Json::array({1, 2, 3}), "X", "X live").has_value(),
                    "an array root should give no update");
  selftest::require(!compute_settings_update(Json("string"), "X", "X live").has_value(),
                    "a text root should give no update");
}

KIV_CHECK(partial_drift_returns_some) {
  Json doc = Json::object();
  doc["env"] = Json::object({{"KIV", "X"}});
  require_env(compute_settings_update(doc, "X", "X live"), "X", "X live");
}

KIV_CHECK(non_object_env_is_replaced) {
  Json doc = Json::object();
  doc["env"] = "oops";
  require_env(compute_settings_update(doc, "X", "X live"), "X", "X live");
}

KIV_CHECK(missing_env_object_is_created_preserving_siblings) {
  Json doc = Json::object();
  doc["permissions"] = Json::object({{"allow", Json::array({"A"})}});
  const auto updated = compute_settings_update(doc, "X", "X live");
  const auto& value = require_env(updated, "X", "X live");
  selftest::require(keys_of(value) == std::vector<std::string>{"permissions", "env"},
                    "members should be exactly permissions, env");
}

KIV_CHECK(drift_returns_updated_value_preserving_sibling_order) {
  Json doc = Json::object();
  doc["permissions"] = Json::object({{"allow", Json::array({"A", "B"})}});
  doc["env"] = Json::object({{"KIV", "OLD"}, {"LIVE", "OLD live"}});
  const auto updated = compute_settings_update(doc, "NEW", "NEW live");
  const auto& value = require_env(updated, "NEW", "NEW live");
  selftest::require(keys_of(value) == std::vector<std::string>{"permissions", "env"},
                    "members should stay in the order permissions, env");
}

}  // namespace kiv::plugin_session_start::tests
