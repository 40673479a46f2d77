#pragma once
// The perch record `info.json`: the perch's id, owner process, session and role.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "selftest/check.h"

namespace common::types {

// The perch's role; stored in lower case.
enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// A process id as stored: a number, or a marker text ("BUSY": the listener has gone).
struct PidNumber {
  std::uint32_t value;
  bool operator==(const PidNumber&) const = default;
};
struct PidText {
  std::string value;
  bool operator==(const PidText&) const = default;
};
using PidValue = std::variant<PidNumber, PidText>;

struct InfoJson {
  std::string kiv_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;

  // A fresh record: `started` is the local time now, no parent id or agent id.
  static InfoJson new_(std::string_view kiv_id, std::string_view mode, std::uint32_t pid,
                       std::string_view session_id, PerchState state,
                       std::optional<std::uint32_t> parent_pid);

  bool operator==(const InfoJson&) const = default;
};

// Why a text is not a perch record (a description for diagnostics only). A record that
// lies beyond a bound of the JSON reader (nested too deep) is well-formed: it is refused,
// not damaged, and callers treat it as a file they could not read.
struct ParseError {
  std::string message;
  bool beyond_bounds = false;
  bool operator==(const ParseError&) const = default;
};

// The compact JSON text of a record, byte for byte as stored.
std::string serialize_info_json(const InfoJson& info);
std::expected<InfoJson, ParseError> deserialize_info_json(std::string_view text);

std::string_view serialize_perch_state(PerchState state);
std::expected<PerchState, ParseError> deserialize_perch_state(const nlohmann::ordered_json& value);
std::expected<PidValue, ParseError> deserialize_pid_value(const nlohmann::ordered_json& value);

// Display names for diagnostics: "Listener", "Capsule", ...
std::string_view perch_state_name(PerchState state);
std::string debug_text(PerchState state);
std::string debug_text(const PidValue& pid);
std::string debug_text(const ParseError& error);

// "%Y-%m-%d %H:%M:%S" local time, a blank and a zone label chosen by the offset alone:
// UTC-8 "PST", UTC-7 "PDT", anything else "PT".
std::string local_timestamp_text();
std::string local_timestamp_text(std::chrono::system_clock::time_point now);

// The longest perch record that is read. A real one is a few hundred bytes (ids of at
// most 64 characters, a timestamp, a session id); a file far longer is no record of ours.
inline constexpr std::size_t INFO_JSON_MAX_BYTES = std::size_t{64} << 10;

// The whole text of a perch record file: a regular file of at most INFO_JSON_MAX_BYTES,
// holding UTF-8. A FIFO, a device or a longer file is an error at once, never a wait or
// an allocation of its length.
std::expected<std::string, std::error_code> read_info_file(const std::filesystem::path& file);

}  // namespace common::types

namespace common::types::tests {
extern const selftest::Check perch_state_capsule_roundtrips_as_lowercase;
}
