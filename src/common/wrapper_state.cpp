#include "common/wrapper_state.h"

#include "common/json_text.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "selftest/env.h"

namespace common::wrapper_state {
namespace {

using Json = nlohmann::ordered_json;

bool is_field(std::string_view key) {
  return key == "session_uuid" || key == "gen" || key == "last_fresh_launch_epoch";
}

// The document keeps one member of a repeated key, so repeats are looked up among the keys
// that the reader met: a field named twice makes the text malformed. Keys of other members
// (and anything nested) are skipped like their values.
std::expected<Json, common::json_text::Refusal> parse_json(std::string_view text) {
  auto document = common::json_text::read(text, {.top_level = true});
  if (!document) return std::unexpected(document.error().refusal());
  for (const auto& repeat : document->repeated_keys)
    if (repeat.object.empty() && is_field(repeat.key))
      return std::unexpected(common::json_text::Refusal::malformed);
  return std::move(document->value);
}

std::optional<std::string> as_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<WrapperHandoffState> from_values(const Json& uuid, const Json& gen, const Json& epoch) {
  auto u = as_text(uuid);
  auto g = common::json_text::integer<std::uint32_t>(gen);
  auto e = common::json_text::integer<std::int64_t>(epoch);
  if (!u || !g || !e) return std::nullopt;
  return WrapperHandoffState{std::move(*u), *g, *e};
}

std::optional<WrapperHandoffState> from_document(const Json& doc) {
  if (doc.is_array()) {
    if (doc.size() != 3) return std::nullopt;
    return from_values(doc[0], doc[1], doc[2]);
  }
  if (!doc.is_object()) return std::nullopt;
  auto uuid = doc.find("session_uuid");
  auto gen = doc.find("gen");
  auto epoch = doc.find("last_fresh_launch_epoch");
  if (uuid == doc.end() || gen == doc.end() || epoch == doc.end()) return std::nullopt;
  return from_values(*uuid, *gen, *epoch);
}

}  // namespace

std::string debug_text(const WrapperHandoffState& state) {
  return "WrapperHandoffState { session_uuid: " + platform::text::quoted(state.session_uuid) +
         ", gen: " + std::to_string(state.gen) +
         ", last_fresh_launch_epoch: " + std::to_string(state.last_fresh_launch_epoch) + " }";
}

path tmp_sibling(const path& target) {
  // The common sibling rule, applied to the target's name as a ".json" file.
  path as_json = target;
  as_json.replace_extension(".json");
  return platform::file_lock::sibling_for(as_json);
}

std::expected<std::string, std::error_code> render(const WrapperHandoffState& state) {
  // JSON text must be UTF-8; refusing here keeps the writer from throwing.
  if (!platform::text::is_valid_utf8(state.session_uuid))
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  Json doc;
  doc["session_uuid"] = state.session_uuid;
  doc["gen"] = state.gen;
  doc["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
  return doc.dump(2);
}

std::optional<WrapperHandoffState> parse(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::nullopt;
  return from_document(*doc);
}

// The longest state file that is read: a real one holds a session id and two numbers, a
// hundred bytes or so.
constexpr std::size_t STATE_FILE_MAX_BYTES = std::size_t{64} << 10;
// The file form is one object of plain values: never deeper than its reader takes.
static_assert(common::json_text::MAX_DEPTH >= 1);

std::expected<void, std::error_code> write_atomic(const path& target, const WrapperHandoffState& state) {
  auto text = render(state);
  if (!text) return std::unexpected(text.error());
  // A record that the reader would refuse is not written: the file it would replace stays.
  if (text->size() > STATE_FILE_MAX_BYTES)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  // Two writers of one target share the sibling; the lock keeps their bytes apart.
  return platform::file_lock::replace_through_sibling(target, tmp_sibling(target), *text);
}

std::optional<WrapperHandoffState> load_and_delete(const path& target) {
  // The writers' lock keeps a new record from being renamed into place between the read
  // and the delete, where it would be deleted unread. A lock that cannot be had within
  // its bound leaves the file, as an unreadable one.
  const auto held = platform::file_lock::lock_folder(platform::file_lock::folder_of(target));
  if (!held) return std::nullopt;
  // Read and deleted through the locked folder, so that the lock covers both, whatever
  // the folder's path comes to name meanwhile. A FIFO, a device or an overlong file cannot
  // be read and so stays, as an unreadable file does.
  const auto name = target.filename();
  auto text = held->read_text(name, STATE_FILE_MAX_BYTES);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text);
  // A document beyond the reader's bounds (nested too deep) is well-formed, only too deep
  // to be read here: it stays, as an unreadable file does.
  if (!doc && doc.error() == common::json_text::Refusal::beyond_bounds) return std::nullopt;
  auto state = doc ? from_document(*doc) : std::nullopt;
  // Read once: a record that was read, or a file that holds none, must not be read
  // again. A failed delete does not take away a record that was read.
  (void)held->remove(name);
  return state;
}

}  // namespace common::wrapper_state

namespace common::wrapper_state::tests {

KIV_CHECK(load_missing_returns_none) {
  selftest::TempDir tmp;
  selftest::require_eq(load_and_delete(tmp.path() / "missing.json"), std::nullopt,
                       "a missing state file must load as nothing");
}

KIV_CHECK(write_atomic_no_stray_tmp) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "wrapper-state.json";
  selftest::require_ok(write_atomic(target, {"x", 0, 0}), "write_atomic");
  selftest::require(!platform::fs::exists(tmp.path() / "wrapper-state.json.tmp"),
                    "tmp file should be gone after atomic rename");
  selftest::require(platform::fs::exists(target), "final file must exist");
}

KIV_CHECK(load_malformed_deletes_file_and_returns_none) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "bad.json";
  selftest::require_ok(platform::fs::write_file(target, "not json"), "write bad.json");
  selftest::require_eq(load_and_delete(target), std::nullopt, "a malformed state file must load as nothing");
  selftest::require(!platform::fs::exists(target), "malformed state file should be removed on load failure");
}

KIV_CHECK(roundtrip) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "wrapper-state.json";
  const WrapperHandoffState written{"abc-123", 42, 1714000000};
  selftest::require_ok(write_atomic(target, written), "write_atomic");
  selftest::require(platform::fs::exists(target), "state file must exist after write_atomic");
  selftest::require_eq(load_and_delete(target), std::optional(written),
                       "loaded state must equal the written one");
  selftest::require(!platform::fs::exists(target), "state file must be gone after loading");
}

}  // namespace common::wrapper_state::tests
