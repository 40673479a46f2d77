#include "common/wrapper_state.h"

#include "common/json_text.h"
#include "platform/fs.h"
#include "platform/replace.h"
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
  return platform::replace::sibling_for(as_json);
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

std::expected<void, platform::IoError> write_atomic(const path& target, const WrapperHandoffState& state) {
  auto text = render(state);
  if (!text)
    return std::unexpected(
        platform::IoError{text.error(), "write " + target.string() + ": session_uuid is not UTF-8"});
  // A record that the reader would refuse is not written: the file it would replace stays.
  if (text->size() > STATE_FILE_MAX_BYTES)
    return std::unexpected(platform::IoError{std::make_error_code(std::errc::file_too_large),
                                             "write " + target.string() + ": " +
                                                 std::to_string(text->size()) +
                                                 " bytes, more than a state file may hold"});
  return platform::replace::replace_through_sibling(target, tmp_sibling(target), *text);
}

std::optional<WrapperHandoffState> load_and_delete(const path& target) {
  // A document beyond the reader's bounds (nested too deep) is well-formed, only too deep
  // to be read here: it stays, as an unreadable file does. A FIFO, a device or an
  // overlong file cannot be read and so stays too.
  const auto text = platform::fs::take_text(target, STATE_FILE_MAX_BYTES, [](std::string_view text) {
    const auto doc = parse_json(text);
    return doc || doc.error() != common::json_text::Refusal::beyond_bounds;
  });
  // Read once: the file taken is gone, whether or not it holds a record.
  if (!text) return std::nullopt;
  const auto doc = parse_json(*text);
  return doc ? from_document(*doc) : std::nullopt;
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
