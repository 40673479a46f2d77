#include "live/wrapper/mod.h"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/check_fixtures.h"
#include "common/handoff.h"
#include "common/id_validate.h"
#include "common/kivery.h"
#include "kiv/new_alarm.h"
#include "live/wrapper/lifecycle.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace live::wrapper {
namespace {

constexpr std::string_view BLOCK_HEADER = "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n";
constexpr std::string_view BLOCK_FOOTER = "[/PASSIVE_CONTEXT]\n";

}  // namespace

std::uint64_t select_pulse_period(WrapperConfig& config) {
  if (config.pulse_override) return *std::exchange(config.pulse_override, std::nullopt);
  return config.period;
}

std::string passive_ctx_block(const WrapperConfig& config) {
  // The id becomes a file name in the pulses directory: one that could lead out of it
  // names no alarm file.
  if (!common::id_validate::validate_id(config.self_id)) return {};
  const auto file = common::kivery::pulses_dir() / (config.self_id + ".json");
  return passive_ctx_block(file, platform::clock::wall_now());
}

std::string passive_ctx_block(const std::filesystem::path& alarm_file,
                              std::chrono::system_clock::time_point now) {
  // A missing, unreadable or malformed file gives no entries; so do entries that are not
  // well-formed, one by one.
  const auto entries = kiv::new_alarm::load_with_mtime(alarm_file).first;
  const std::int64_t now_epoch = lifecycle::epoch_or_zero(now);
  std::string lines;
  for (const auto& entry : entries) {
    if (entry.epoch <= now_epoch) continue;
    lines += "  epoch " + std::to_string(entry.epoch) + ": " + platform::text::quoted(entry.message) + "\n";
  }
  if (lines.empty()) return {};
  std::string block(BLOCK_HEADER);
  block += lines;
  block += "File path: " + alarm_file.string() + "\n";
  block += BLOCK_FOOTER;
  return block;
}

}  // namespace live::wrapper

namespace live::wrapper::tests {
namespace {

namespace fs = platform::fs;
using Json = nlohmann::ordered_json;

// The configuration the checks share: nothing in it points at a real agent.
WrapperConfig build_test_wrapper_config(std::string_view id) {
  WrapperConfig config;
  config.self_id = std::string(id);
  config.psyche_id = config.self_id + "-psyche";
  config.session_name = config.self_id + "-psyche-0-00-00";
  config.log_path = "/nonexistent-test.log";
  config.exe_path = "/nonexistent-exe";
  config.launch_command = "claude";
  config.period = 1200;
  config.started = platform::clock::mono_now();
  return config;
}

WrapperConfig build_override_wrapper_config(bool with_override) {
  WrapperConfig config = build_test_wrapper_config("t");
  if (with_override) config.pulse_override = 120;
  return config;
}

// The check's present as epoch seconds; the check fails on a clock before 1970.
std::int64_t now_epoch() {
  const auto since = platform::clock::wall_now().time_since_epoch();
  selftest::require(since.count() >= 0, "System clock before UNIX epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::filesystem::path test_pulse_file(std::string_view id) {
  return common::kivery::pulses_dir() / (std::string(id) + ".json");
}

void write_test_pulse_file(std::string_view id, const std::string& text) {
  selftest::require_ok(fs::write_file(test_pulse_file(id), text), "write the alarm file");
}

// An alarm file's text holding the given entries.
std::string alarm_text(std::initializer_list<std::pair<std::int64_t, const char*>> entries) {
  Json array = Json::array();
  for (const auto& [epoch, message] : entries) {
    Json entry = Json::object();
    entry["epoch"] = epoch;
    entry["message"] = message;
    array.push_back(std::move(entry));
  }
  return array.dump(2);
}

// Writes the alarm file for a fresh id, renders the block and removes the file again.
std::string block_for(std::string_view prefix, const std::string& text) {
  const std::string id = common::check_fixtures::unique_perch_id(prefix);
  write_test_pulse_file(id, text);
  const std::string block = passive_ctx_block(build_test_wrapper_config(id));
  (void)fs::remove_file(test_pulse_file(id));
  return block;
}

}  // namespace

KIV_CHECK(select_pulse_period_uses_period_when_no_override) {
  WrapperConfig config = build_override_wrapper_config(false);
  selftest::require_eq(select_pulse_period(config), std::uint64_t{1200});
}

KIV_CHECK(select_pulse_period_uses_override_when_set) {
  WrapperConfig config = build_override_wrapper_config(true);
  selftest::require_eq(select_pulse_period(config), std::uint64_t{120});
}

KIV_CHECK(select_pulse_period_second_call_reverts_to_period) {
  WrapperConfig config = build_override_wrapper_config(true);
  selftest::require_eq(select_pulse_period(config), std::uint64_t{120}, "first call");
  selftest::require_eq(select_pulse_period(config), std::uint64_t{1200}, "second call");
}

KIV_CHECK(passive_ctx_no_file_returns_empty) {
  const std::string id = common::check_fixtures::unique_perch_id("ctx-test-nofile");
  selftest::require_eq(passive_ctx_block(build_test_wrapper_config(id)), std::string());
}

KIV_CHECK(passive_ctx_all_expired_returns_empty) {
  const std::int64_t n = now_epoch();
  const std::string block = block_for("ctx-test-expired", alarm_text({{n - 10, "old"}, {n - 3600, "older"}}));
  selftest::require(block.empty(), "all-expired should omit block entirely");
}

KIV_CHECK(passive_ctx_mix_keeps_future_only) {
  const std::int64_t n = now_epoch();
  const std::string block =
      block_for("ctx-test-mix", alarm_text({{n - 100, "expired"}, {n + 3600, "future"}}));
  selftest::require(block.find("future") != std::string::npos, "future entry must appear: " + block);
  selftest::require(block.find("expired") == std::string::npos, "expired entry must NOT appear: " + block);
  selftest::require(block.find("OUTSTANDING_PULSES") != std::string::npos, "header present: " + block);
}

KIV_CHECK(passive_ctx_all_future_emits_all) {
  const std::int64_t n = now_epoch();
  const std::string block = block_for("ctx-test-future", alarm_text({{n + 100, "a"}, {n + 200, "b"}}));
  const bool both = block.find("\"a\"") != std::string::npos && block.find("\"b\"") != std::string::npos;
  selftest::require(both, "both entries: " + block);
}

// A context of 14 minutes has one minute of the 15-minute window left: exactly the floor.
KIV_CONST(override_floor_math_14min_ctx_yields_60s);
static_assert(override_pulse_secs(std::chrono::minutes(14)) == 60);
static_assert(override_pulse_secs(std::chrono::minutes(10)) == 300);
static_assert(override_pulse_secs(std::chrono::seconds(14 * 60 + 30)) == 60);
static_assert(override_pulse_secs(std::chrono::minutes(15)) == 60);
static_assert(override_pulse_secs(std::chrono::hours(2)) == 60);
static_assert(override_pulse_secs(std::chrono::seconds(0)) == 900);
static_assert(override_pulse_secs(std::chrono::seconds(-5)) == 900);

KIV_CONST(poll_exit_code_contract_is_2_for_defer);
static_assert(POLL_EXIT_DEFER == 2);

// The wrapper sets this variable for the poll it runs and poll reads it. During a hand-off
// the two may be different builds of kiv, so the name itself is part of the contract.
KIV_CONST(under_wrapper_env_name_matches_poll_contract);
static_assert(common::handoff::UNDER_WRAPPER_ENV == "KIV_UNDER_WRAPPER");

}  // namespace live::wrapper::tests
