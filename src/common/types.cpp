/*
 * Reads and writes a perch's info record: nine fields, written by hand as one compact JSON object,
 * and read from either an object or an array of exactly nine elements. Reading goes through
 * json_text::read, whose list of repeated keys lets deserialize_info_json refuse a record field
 * given twice or a state object naming more than one state. The values found are then gathered as
 * pointers into Fields, and build converts them in field order, returning the first failure.
 * PerchState maps by its index into a lowercase table for JSON and a capitalized one for display.
 * The file also stamps local times with a Pacific suffix and reads an info file under a size cap.
 */
#include "common/types.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/json_text.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace common::types {
namespace {

using Json = nlohmann::ordered_json;

// Both directions index by the enumerator's value: serialize_perch_state reads the entry at that
// index and deserialize_perch_state casts the matching index back, so these tables list the states
// in PerchState's order.
constexpr std::array<std::string_view, 7> STATE_NAMES{"listener", "capsule", "live",   "psyche",
                                                      "spine",    "touch",   "working"};
constexpr std::array<std::string_view, 7> STATE_DISPLAY{"Listener", "Capsule", "Live",   "Psyche",
                                                        "Spine",    "Touch",   "Working"};
// Each name's position is also its place in the array form and in Fields; the first six, kiv_id to
// state, are required and the last three optional.
constexpr std::array<std::string_view, 9> FIELDS{"kiv_id", "started",    "mode",      "pid",     "session_id",
                                                 "state",  "parent_pid", "parent_id", "agent_id"};

std::unexpected<ParseError> error(std::string message) {
  return std::unexpected(ParseError{std::move(message)});
}

// JSON string: quote and backslash escaped, the five short control escapes, other
// control characters as \u00xx; everything else (DEL and non-ASCII included) as itself.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void write_key(std::string& out, std::string_view key) {
  // The first key follows only the opening "{" and gets no comma, while every later key gets one;
  // out must start with just that brace.
  if (out.size() > 1) out += ',';
  write_string(out, key);
  out += ':';
}

std::expected<std::string, ParseError> read_text(const Json& v, std::string_view field) {
  if (!v.is_string()) return error("invalid type for `" + std::string(field) + "`: expected a string");
  return v.get<std::string>();
}

std::expected<std::optional<std::string>, ParseError> read_optional_text(const Json& v,
                                                                         std::string_view field) {
  // An explicit null and an absent field, which build passes as a null value, both give an empty
  // optional.
  if (v.is_null()) return std::optional<std::string>{};
  auto text = read_text(v, field);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<std::uint32_t>, ParseError> read_optional_u32(const Json& v,
                                                                          std::string_view field) {
  if (v.is_null()) return std::optional<std::uint32_t>{};
  // Whatever json_text::integer does not accept as a uint32_t gets this one message, whatever its
  // type.
  if (const auto n = common::json_text::integer<std::uint32_t>(v)) return n;
  return error("invalid value for `" + std::string(field) + "`: expected an integer from 0 to 4294967295");
}

// The values of the nine fields in the parsed document, in field order (null: absent).
struct Fields {
  // Pointers into the parsed document, which must outlive the Fields.
  std::array<const Json*, 9> values{};
};

std::expected<InfoJson, ParseError> build(Fields& f) {
  // The first missing required field in field order is reported before any type is checked; absent
  // optional fields stay null pointers.
  for (std::size_t i = 0; i < 6; ++i)
    if (!f.values[i]) return error("missing field `" + std::string(FIELDS[i]) + "`");
  InfoJson info{};
  auto kiv_id = read_text(*f.values[0], FIELDS[0]);
  if (!kiv_id) return std::unexpected(kiv_id.error());
  auto started = read_text(*f.values[1], FIELDS[1]);
  if (!started) return std::unexpected(started.error());
  auto mode = read_text(*f.values[2], FIELDS[2]);
  if (!mode) return std::unexpected(mode.error());
  auto pid = deserialize_pid_value(*f.values[3]);
  if (!pid) return std::unexpected(pid.error());
  auto session_id = read_text(*f.values[4], FIELDS[4]);
  if (!session_id) return std::unexpected(session_id.error());
  auto state = deserialize_perch_state(*f.values[5]);
  if (!state) return std::unexpected(state.error());
  // A default-constructed nlohmann JSON value is null, so an absent optional field reads exactly
  // like an explicit null.
  const Json null_value;
  auto parent_pid = read_optional_u32(f.values[6] ? *f.values[6] : null_value, FIELDS[6]);
  if (!parent_pid) return std::unexpected(parent_pid.error());
  auto parent_id = read_optional_text(f.values[7] ? *f.values[7] : null_value, FIELDS[7]);
  if (!parent_id) return std::unexpected(parent_id.error());
  auto agent_id = read_optional_text(f.values[8] ? *f.values[8] : null_value, FIELDS[8]);
  if (!agent_id) return std::unexpected(agent_id.error());
  // Each conversion above returns the first failure met in field order; here state is copied as an
  // enumerator and the rest are moved.
  return InfoJson{std::move(*kiv_id), std::move(*started),    std::move(*mode),
                  std::move(*pid),    std::move(*session_id), *state,
                  *parent_pid,        std::move(*parent_id),  std::move(*agent_id)};
}

constexpr std::size_t STATE_FIELD = 5;

// The first of the record's own field names that the top-level object repeats.
std::optional<std::string> repeated_field(const common::json_text::Document& document) {
  // An empty object pointer marks a repeat directly inside the top-level object; a repeated key
  // that is not a record field, or a repeat deeper down, is let through.
  for (const auto& repeat : document.repeated_keys)
    if (repeat.object.empty() && std::find(FIELDS.begin(), FIELDS.end(), repeat.key) != FIELDS.end())
      return repeat.key;
  return std::nullopt;
}

// True when the state is an object of more than one key, counting a key given twice as
// two: the object form names exactly one state.
bool state_object_has_more_keys(const common::json_text::Document& document) {
  const Json& doc = document.value;
  const Json* state = nullptr;
  if (doc.is_object()) {
    if (const auto it = doc.find(FIELDS[STATE_FIELD]); it != doc.end()) state = &*it;
  } else if (doc.is_array() && doc.size() > STATE_FIELD) {
    state = &doc[STATE_FIELD];
  }
  if (!state || !state->is_object()) return false;
  // {"state":{"live":null,"live":null}} parses to a one-key object, so the size test passes it;
  // the repeat recorded under /state, or /5 in the array form, reveals the second key.
  if (state->size() > 1) return true;
  const Json::json_pointer top;
  const auto where = doc.is_array() ? top / STATE_FIELD : top / std::string(FIELDS[STATE_FIELD]);
  return std::any_of(document.repeated_keys.begin(), document.repeated_keys.end(),
                     [&](const auto& repeat) { return repeat.object == where; });
}

}  // namespace

InfoJson InfoJson::new_(std::string_view kiv_id, std::string_view mode, std::uint32_t pid,
                        std::string_view session_id, PerchState state,
                        std::optional<std::uint32_t> parent_pid) {
  // started is stamped with the current local time; parent_id and agent_id start empty.
  return InfoJson{std::string(kiv_id),
                  local_timestamp_text(),
                  std::string(mode),
                  PidNumber{pid},
                  std::string(session_id),
                  state,
                  parent_pid,
                  std::nullopt,
                  std::nullopt};
}

std::string_view serialize_perch_state(PerchState state) {
  // The enumerator indexes the table unchecked, so it must be one of the seven states.
  return STATE_NAMES[static_cast<std::size_t>(state)];
}
std::string_view perch_state_name(PerchState state) { return STATE_DISPLAY[static_cast<std::size_t>(state)]; }
std::string debug_text(PerchState state) { return std::string(perch_state_name(state)); }

std::string debug_text(const PidValue& pid) {
  if (const auto* n = std::get_if<PidNumber>(&pid)) return "PidNumber(" + std::to_string(n->value) + ")";
  return "PidText(" + platform::text::quoted(std::get<PidText>(pid).value) + ")";
}

std::string debug_text(const ParseError& error) { return error.message; }

std::string serialize_info_json(const InfoJson& info) {
  std::string out = "{";
  write_key(out, "kiv_id");
  write_string(out, info.kiv_id);
  write_key(out, "started");
  write_string(out, info.started);
  write_key(out, "mode");
  write_string(out, info.mode);
  write_key(out, "pid");
  // pid is written as a bare number or as a string, the two forms deserialize_pid_value reads
  // back.
  if (const auto* n = std::get_if<PidNumber>(&info.pid))
    out += std::to_string(n->value);
  else
    write_string(out, std::get<PidText>(info.pid).value);
  write_key(out, "session_id");
  write_string(out, info.session_id);
  write_key(out, "state");
  write_string(out, serialize_perch_state(info.state));
  // The optional fields are written only when set, so an unset one is absent rather than null;
  // both read back as empty.
  if (info.parent_pid) {
    write_key(out, "parent_pid");
    out += std::to_string(*info.parent_pid);
  }
  if (info.parent_id) {
    write_key(out, "parent_id");
    write_string(out, *info.parent_id);
  }
  if (info.agent_id) {
    write_key(out, "agent_id");
    write_string(out, *info.agent_id);
  }
  out += '}';
  return out;
}

std::expected<PidValue, ParseError> deserialize_pid_value(const Json& value) {
  // Integers only (a fraction or exponent makes a float); "-0" is the integer 0.
  if (const auto n = common::json_text::integer<std::uint32_t>(value)) return PidNumber{*n};
  if (value.is_string()) return PidText{value.get<std::string>()};
  // A value that is neither such an integer nor a string is refused.
  return error("data did not match any variant of untagged enum PidValue");
}

std::expected<PerchState, ParseError> deserialize_perch_state(const Json& value) {
  auto by_name = [](std::string_view name) -> std::expected<PerchState, ParseError> {
    for (std::size_t i = 0; i < STATE_NAMES.size(); ++i)
      if (STATE_NAMES[i] == name) return static_cast<PerchState>(i);
    return error("unknown variant `" + std::string(name) +
                 "`, expected one of `listener`, `capsule`, `live`, `psyche`, `spine`, `touch`, `working`");
  };
  if (value.is_string()) return by_name(value.get<std::string>());
  // The object form {"live": null} names the state by its single key; {"live": 1} falls through to
  // the refusal below.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return by_name(value.begin().key());
  if (value.is_object()) return error("invalid PerchState: expected an object with one key and a null value");
  return error("invalid type for PerchState: expected a string");
}

std::expected<InfoJson, ParseError> deserialize_info_json(std::string_view text) {
  // The document keeps one member of a repeated key, so repeats are looked up among the
  // keys that the reader met: the record's own field names (keys directly inside the
  // top-level object) may stand once, and the state's object form names one state; other
  // members may repeat.
  auto document = common::json_text::read(text, {.top_level = true, .one_level_down = true});
  // A read failure keeps the reader's description and records whether it was refused as beyond the
  // reader's bounds.
  if (!document)
    return std::unexpected(
        ParseError{document.error().description(),
                   document.error().refusal() == common::json_text::Refusal::beyond_bounds});
  if (const auto repeated = repeated_field(*document)) return error("duplicate field `" + *repeated + "`");
  if (state_object_has_more_keys(*document))
    return error("invalid PerchState: expected an object with exactly one key");
  const Json& doc = document->value;
  Fields f;
  if (doc.is_object()) {
    // Unknown keys are skipped; since repeats of field names were refused above, each slot is set
    // at most once.
    for (auto it = doc.begin(); it != doc.end(); ++it)
      for (std::size_t i = 0; i < FIELDS.size(); ++i)
        if (FIELDS[i] == it.key()) f.values[i] = &it.value();
  } else if (doc.is_array()) {
    // In the array form every one of the nine places must be present, in FIELDS order; an optional
    // one may hold null but cannot be left out.
    if (doc.size() != FIELDS.size())
      return error("invalid length " + std::to_string(doc.size()) +
                   ", expected struct InfoJson with 9 elements");
    for (std::size_t i = 0; i < FIELDS.size(); ++i) f.values[i] = &doc[i];
  } else {
    return error("invalid type: expected struct InfoJson");
  }
  return build(f);
}

std::string local_timestamp_text(std::chrono::system_clock::time_point now) {
  const auto local = platform::clock::local_time(now);
  std::string text = platform::clock::format(local, "%Y-%m-%d %H:%M:%S");
  // Only the offset picks the suffix, whatever the machine's zone: -28800 s (eight hours behind
  // UTC) gives PST, -25200 s (seven hours behind) PDT, and any other offset PT.
  switch (local.offset_seconds) {
    case -28800: return text + " PST";
    case -25200: return text + " PDT";
    default: return text + " PT";
  }
}

std::string local_timestamp_text() { return local_timestamp_text(platform::clock::wall_now()); }

std::expected<std::string, std::error_code> read_info_file(const std::filesystem::path& file) {
  // Reading stops at INFO_JSON_MAX_BYTES; the text comes back unparsed.
  return platform::fs::read_text(file, INFO_JSON_MAX_BYTES);
}

}  // namespace common::types

namespace common::types::tests {

// Checks that the Capsule state is written as lowercase "capsule" and reads back as the same
// enumerator.
KIV_CHECK(perch_state_capsule_roundtrips_as_lowercase) {
  const auto info = InfoJson::new_("alpha", "capsule", 42, "sid", PerchState::Capsule, std::nullopt);
  const std::string json = serialize_info_json(info);
  selftest::require(json.find("\"state\":\"capsule\"") != std::string::npos, "json was: " + json);
  const auto back = selftest::require_ok(deserialize_info_json(json), "deserialize_info_json");
  selftest::require_eq(back.state, PerchState::Capsule);
}

}  // namespace common::types::tests
