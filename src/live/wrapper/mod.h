#pragma once
// The live wrapper keeps a long-lived agent running and wakes it with pulses. Here: its
// configuration, the choice of the next pulse period, and the passive-context block that
// lists the agent's outstanding timed reminders.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "live/wrapper/echo_fire.h"
#include "selftest/check.h"

namespace live::wrapper {

struct WrapperConfig {
  std::string self_id;       // the agent's perch id; names its alarm file
  std::string psyche_id;     // self_id + "-psyche"
  std::string session_name;  // the agent's session
  std::filesystem::path log_path;
  std::filesystem::path exe_path;
  std::string launch_command;  // what starts the agent, e.g. "claude"
  std::uint64_t period = 0;    // seconds between regular pulses
  // A period for the next pulse only; select_pulse_period consumes it.
  std::optional<std::uint64_t> pulse_override;
  std::chrono::steady_clock::time_point started;  // when this configuration was made
  // What the wrapper carries from one launch of the agent to the next (the same facts
  // that the hand-off state file passes between wrapper instances): the session that the
  // next launch resumes (empty: none), the epoch of the last fresh launch, and whether
  // the next launch starts a fresh session. Only the wrapper loop reads them.
  std::string resume_session_uuid;
  std::int64_t last_fresh_launch_epoch = 0;
  bool fresh_launch = false;
};

// The exit status by which `poll` tells the wrapper to defer the pulse.
inline constexpr int POLL_EXIT_DEFER = 2;

// The one-shot period that brings the next pulse to the moment a context of age
// `ctx_age` leaves the echo-commune window, never shorter than the short-pulse floor.
constexpr std::uint64_t override_pulse_secs(std::chrono::seconds ctx_age) {
  const std::int64_t window = echo_fire::ECHO_COMMUNE_WINDOW.count();
  const std::int64_t age = std::clamp<std::int64_t>(ctx_age.count(), 0, window);
  return std::max(static_cast<std::uint64_t>(window - age), echo_fire::PULSE_FLOOR_SECS);
}

// The period of the next pulse in seconds: a pending override once (it is cleared),
// else the regular period.
std::uint64_t select_pulse_period(WrapperConfig& config);

// The agent's outstanding timed reminders as a passive-context block:
//
//   \n[PASSIVE_CONTEXT kind="OUTSTANDING_PULSES"]\n
//     epoch <epoch>: <message, quoted>\n          (one line per entry due after now)
//   File path: <alarm file>\n
//   [/PASSIVE_CONTEXT]\n
//
// The alarm file is <pulses dir>/<self_id>.json. The empty text when nothing is listed,
// the file is missing or unreadable, or self_id is not a valid perch id. A wall clock
// before 1970 counts as epoch 0.
std::string passive_ctx_block(const WrapperConfig& config);
std::string passive_ctx_block(const std::filesystem::path& alarm_file,
                              std::chrono::system_clock::time_point now);

}  // namespace live::wrapper

namespace live::wrapper::tests {
extern const selftest::Check override_floor_math_14min_ctx_yields_60s;
extern const selftest::Check passive_ctx_all_expired_returns_empty;
extern const selftest::Check passive_ctx_all_future_emits_all;
extern const selftest::Check passive_ctx_mix_keeps_future_only;
extern const selftest::Check passive_ctx_no_file_returns_empty;
extern const selftest::Check poll_exit_code_contract_is_2_for_defer;
extern const selftest::Check select_pulse_period_second_call_reverts_to_period;
extern const selftest::Check select_pulse_period_uses_override_when_set;
extern const selftest::Check select_pulse_period_uses_period_when_no_override;
extern const selftest::Check under_wrapper_env_name_matches_poll_contract;
}  // namespace live::wrapper::tests
