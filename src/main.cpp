/*
 * Registers every self-check of the program together with how it uses the home directory, hands
 * the list out through checks(), and runs it through the selftest runner in run_checks with
 * prepare_home as the preparation step. prepare_home refuses a temporary folder too long for the
 * checks' SQLite databases and keeps a home the user has already set. When no home is set, it
 * builds a ScratchHome whose temporary folder becomes LOCALAPPDATA. The Prepared object it returns
 * owns that scratch home: destroying it removes the folder and puts LOCALAPPDATA back as it was.
 */
#include "main.h"

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "common/dorvex.h"
#include "common/handoff.h"
#include "common/id_validate.h"
#include "common/kivery.h"
#include "common/listener.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/types.h"
#include "common/wrapper_state.h"
#include "kiv/cleanup.h"
#include "kiv/hook_idle.h"
#include "kiv/new_alarm.h"
#include "kiv/plugin_session_start.h"
#include "kiv/poll.h"
#include "kiv/resume.h"
#include "live/start.h"
#include "live/wrapper/echo_fire.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/mod.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace kiv_selftest {
namespace {

using selftest::CheckDescriptor;
using selftest::HomeUse;

// One line a check: the check and how it uses the home directory. `exclusive`: the check
// points the home variables elsewhere; `shared`: it works in the current home; `scoped`: it
// works in the current home and holds it itself, only where it uses it; `none`: it touches
// no home at all. A row names its check once: the descriptor's name is the check's
// qualified name as the preprocessor spells it, so the two cannot disagree. The rows stay
// one line each, however long.
// clang-format off
#define KIV_CHECK_ROW(check, home) CheckDescriptor{#check, &check, home}
// Each row's name is the stringized check, so the first row is named
// "cli::tests::legacy_pulse_subcommand_rejected". A new check goes in at its byte-order place, and
// its declaration must be visible here, as the headers' extern lines provide. The home use follows
// what the check touches: the passive_ctx checks are shared because they write and remove alarm
// files in the pulses folder of the current home, and the echo_fire checks are none because they
// stay inside a TempDir of their own.
constexpr std::array CHECKS{
    // cli
    KIV_CHECK_ROW(cli::tests::legacy_pulse_subcommand_rejected, HomeUse::none),
    KIV_CHECK_ROW(cli::tests::parses_new_alarm_with_message_file, HomeUse::none),
    KIV_CHECK_ROW(cli::tests::parses_new_alarm_with_positional_body, HomeUse::none),
    // common::dorvex
    KIV_CHECK_ROW(common::dorvex::tests::frame_message_matches_hook_sentinel_format, HomeUse::none),
    KIV_CHECK_ROW(common::dorvex::tests::new_returns_notfound_when_dorvex_missing, HomeUse::exclusive),
    // common::handoff
    KIV_CHECK_ROW(common::handoff::tests::empty_array_returns_none, HomeUse::none),
    KIV_CHECK_ROW(common::handoff::tests::env_var_constants_are_stable, HomeUse::none),
    KIV_CHECK_ROW(common::handoff::tests::extract_from_valid_manifest, HomeUse::none),
    KIV_CHECK_ROW(common::handoff::tests::handoff_child_env_constant_stable, HomeUse::none),
    KIV_CHECK_ROW(common::handoff::tests::is_same_file_literal_equality, HomeUse::none),
    KIV_CHECK_ROW(common::handoff::tests::is_same_file_nonexistent_returns_false, HomeUse::none),
    KIV_CHECK_ROW(common::handoff::tests::is_same_file_same_canonical_via_tempfile, HomeUse::none),
    KIV_CHECK_ROW(common::handoff::tests::malformed_structure_returns_none, HomeUse::none),
    KIV_CHECK_ROW(common::handoff::tests::missing_install_path_field_returns_none, HomeUse::none),
    KIV_CHECK_ROW(common::handoff::tests::missing_plugin_returns_none, HomeUse::none),
    KIV_CHECK_ROW(common::handoff::tests::under_wrapper_env_constant_stable, HomeUse::none),
    // common::id_validate
    KIV_CHECK_ROW(common::id_validate::tests::accepts_reasonable_ids, HomeUse::none),
    KIV_CHECK_ROW(common::id_validate::tests::rejects_hostile_ids, HomeUse::none),
    // common::kivery
    KIV_CHECK_ROW(common::kivery::tests::bin_dir_is_qep_home_bin_and_exists, HomeUse::exclusive),
    KIV_CHECK_ROW(common::kivery::tests::platform_default_uses_localappdata_on_windows, HomeUse::exclusive),
    KIV_CHECK_ROW(common::kivery::tests::qep_home_honors_env_override, HomeUse::exclusive),
    KIV_CHECK_ROW(common::kivery::tests::qep_home_ignores_empty_env_override, HomeUse::exclusive),
    // common::listener
    KIV_CHECK_ROW(common::listener::tests::blocking_until_past_deadline_is_immediate, HomeUse::scoped),
    KIV_CHECK_ROW(common::listener::tests::blocking_until_respects_long_deadline_capped_by_timeout, HomeUse::scoped),
    KIV_CHECK_ROW(common::listener::tests::blocking_until_respects_short_deadline, HomeUse::scoped),
    // common::spool
    KIV_CHECK_ROW(common::spool::tests::test_drain_all_marks_delivered_not_delete, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_drain_all_skips_already_delivered, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_drain_all_still_returns_deferred, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_drain_non_deferred_empty_when_only_deferred, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_drain_non_deferred_skips_deferred_rows, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_drain_one_marks_delivered, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_mark_delivered_empty_noop, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_mark_delivered_excludes_from_peek, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_peek_all_is_nondestructive, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_peek_all_returns_undelivered, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_pending_count_excludes_delivered, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_pending_count_non_deferred_ignores_deferred, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_schema_migration_adds_deferred_column_idempotent, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_schema_migration_idempotent, HomeUse::none),
    KIV_CHECK_ROW(common::spool::tests::test_spool_message_default_not_deferred, HomeUse::shared),
    KIV_CHECK_ROW(common::spool::tests::test_spool_message_deferred_sets_flag, HomeUse::shared),
    // common::types
    KIV_CHECK_ROW(common::types::tests::perch_state_capsule_roundtrips_as_lowercase, HomeUse::none),
    // common::wrapper_state
    KIV_CHECK_ROW(common::wrapper_state::tests::load_malformed_deletes_file_and_returns_none, HomeUse::none),
    KIV_CHECK_ROW(common::wrapper_state::tests::load_missing_returns_none, HomeUse::none),
    KIV_CHECK_ROW(common::wrapper_state::tests::roundtrip, HomeUse::none),
    KIV_CHECK_ROW(common::wrapper_state::tests::write_atomic_no_stray_tmp, HomeUse::none),
    // kiv::cleanup
    KIV_CHECK_ROW(kiv::cleanup::tests::cleanup_does_not_touch_non_matching_psyche_or_listener, HomeUse::exclusive),
    KIV_CHECK_ROW(kiv::cleanup::tests::cleanup_skips_psyche_perch_with_matching_session_id, HomeUse::exclusive),
    KIV_CHECK_ROW(kiv::cleanup::tests::cleanup_still_removes_working_perch_with_matching_session_id, HomeUse::exclusive),
    KIV_CHECK_ROW(kiv::cleanup::tests::cleanup_still_soft_stops_listener_perch_with_matching_session_id, HomeUse::exclusive),
    // kiv::hook_idle
    KIV_CHECK_ROW(kiv::hook_idle::tests::no_sentinel_when_info_missing, HomeUse::exclusive),
    KIV_CHECK_ROW(kiv::hook_idle::tests::no_sentinel_when_kiv_echo_commune_guard_set, HomeUse::exclusive),
    KIV_CHECK_ROW(kiv::hook_idle::tests::no_sentinel_when_perch_not_live, HomeUse::exclusive),
    KIV_CHECK_ROW(kiv::hook_idle::tests::no_sentinel_when_psyche_ready_absent, HomeUse::exclusive),
    KIV_CHECK_ROW(kiv::hook_idle::tests::no_sentinel_when_session_id_empty, HomeUse::exclusive),
    KIV_CHECK_ROW(kiv::hook_idle::tests::sentinel_created_for_live_with_psyche_ready, HomeUse::exclusive),
    // kiv::new_alarm
    KIV_CHECK_ROW(kiv::new_alarm::tests::accepts_normal_reminder_text, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::drain_due_into_cache_empty_is_noop, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::drain_due_into_cache_fires_and_persists_remaining, HomeUse::shared),
    KIV_CHECK_ROW(kiv::new_alarm::tests::fire_expired_inline_splits_by_deadline, HomeUse::shared),
    KIV_CHECK_ROW(kiv::new_alarm::tests::load_with_mtime_missing_file_returns_empty, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::next_pulse_epoch_none_when_all_expired, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::next_pulse_epoch_returns_minimum_future, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::parse_time_spec_bad_returns_err, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::parse_time_spec_relative_hours_minutes, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::parse_time_spec_relative_minutes, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::rejects_drive_rooted_with_slash_command_fragment, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::rejects_msys_virtual_roots, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::rejects_program_files_git_prefix, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::resolve_body_prefers_positional_over_file, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::resolve_body_uses_file_when_positional_empty, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::write_back_empty_vec_writes_bracket_pair, HomeUse::none),
    KIV_CHECK_ROW(kiv::new_alarm::tests::write_back_roundtrips_via_load_with_mtime, HomeUse::none),
    // kiv::plugin_session_start
    KIV_CHECK_ROW(kiv::plugin_session_start::tests::drift_returns_updated_value_preserving_sibling_order, HomeUse::none),
    KIV_CHECK_ROW(kiv::plugin_session_start::tests::match_returns_none, HomeUse::none),
    KIV_CHECK_ROW(kiv::plugin_session_start::tests::missing_env_object_is_created_preserving_siblings, HomeUse::none),
    KIV_CHECK_ROW(kiv::plugin_session_start::tests::non_object_env_is_replaced, HomeUse::none),
    KIV_CHECK_ROW(kiv::plugin_session_start::tests::non_object_root_returns_none, HomeUse::none),
    KIV_CHECK_ROW(kiv::plugin_session_start::tests::parse_kiv_returns_last_export_line, HomeUse::none),
    KIV_CHECK_ROW(kiv::plugin_session_start::tests::parse_kiv_returns_none_when_absent, HomeUse::none),
    KIV_CHECK_ROW(kiv::plugin_session_start::tests::partial_drift_returns_some, HomeUse::none),
    // kiv::poll
    KIV_CHECK_ROW(kiv::poll::tests::argv_rewrite_live_path, HomeUse::none),
    KIV_CHECK_ROW(kiv::poll::tests::argv_rewrite_never_includes_setup, HomeUse::none),
    KIV_CHECK_ROW(kiv::poll::tests::argv_rewrite_plain_listener, HomeUse::none),
    KIV_CHECK_ROW(kiv::poll::tests::argv_rewrite_psyche_path, HomeUse::none),
    KIV_CHECK_ROW(kiv::poll::tests::argv_rewrite_psyche_wins_when_both_flags_set, HomeUse::none),
    KIV_CHECK_ROW(kiv::poll::tests::compute_loop_deadline_caps_by_next_epoch, HomeUse::none),
    KIV_CHECK_ROW(kiv::poll::tests::is_handoff_child_reads_env_var, HomeUse::none),
    // kiv::resume
    KIV_CHECK_ROW(kiv::resume::tests::is_worker_perch_false_cases, HomeUse::none),
    KIV_CHECK_ROW(kiv::resume::tests::is_worker_perch_true_cases, HomeUse::none),
    // live::start
    KIV_CHECK_ROW(live::start::tests::test_relocate_log_file, HomeUse::none),
    KIV_CHECK_ROW(live::start::tests::test_relocate_log_file_missing_source, HomeUse::none),
    // live::wrapper::echo_fire
    KIV_CHECK_ROW(live::wrapper::echo_fire::tests::clamp_short_pulse_floor_is_60, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::echo_fire::tests::decision_fire_on_zero_window, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::echo_fire::tests::decision_fire_when_sentinel_stale_via_zero_window, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::echo_fire::tests::decision_skip_no_sentinel_when_absent, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::echo_fire::tests::decision_skip_sentinel_fresh_when_sentinel_just_written, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::echo_fire::tests::echo_commune_window_constant_is_15_min, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::echo_fire::tests::fire_when_sentinel_stale_via_zero_window, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::echo_fire::tests::lifecycle_delete_then_recreate_resets_age, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::echo_fire::tests::missing_sentinel_returns_skip_no_sentinel, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::echo_fire::tests::no_fire_when_sentinel_absent, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::echo_fire::tests::no_fire_when_sentinel_fresh, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::echo_fire::tests::sentinel_age_uses_creation_time_on_supported_fs, HomeUse::none),
    // live::wrapper::lifecycle
    KIV_CHECK_ROW(live::wrapper::lifecycle::tests::epoch_roundtrip_recent, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::lifecycle::tests::epoch_to_instant_future_epoch_returns_now, HomeUse::none),
    // live::wrapper
    KIV_CHECK_ROW(live::wrapper::tests::override_floor_math_14min_ctx_yields_60s, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::tests::passive_ctx_all_expired_returns_empty, HomeUse::shared),
    KIV_CHECK_ROW(live::wrapper::tests::passive_ctx_all_future_emits_all, HomeUse::shared),
    KIV_CHECK_ROW(live::wrapper::tests::passive_ctx_mix_keeps_future_only, HomeUse::shared),
    KIV_CHECK_ROW(live::wrapper::tests::passive_ctx_no_file_returns_empty, HomeUse::shared),
    KIV_CHECK_ROW(live::wrapper::tests::poll_exit_code_contract_is_2_for_defer, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::tests::select_pulse_period_second_call_reverts_to_period, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::tests::select_pulse_period_uses_override_when_set, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::tests::select_pulse_period_uses_period_when_no_override, HomeUse::none),
    KIV_CHECK_ROW(live::wrapper::tests::under_wrapper_env_name_matches_poll_contract, HomeUse::none),
};
// clang-format on
#undef KIV_CHECK_ROW
// This is checked at compile time, so a row out of order or a repeated row stops the build. Byte
// order example: "live::wrapper::echo_fire" comes before "live::wrapper::lifecycle" ('e' < 'l'),
// and both come before "live::wrapper::tests" ('t'). That is why the wrapper's own checks sit
// last, and why "common::types" precedes "common::wrapper_state".
static_assert(selftest::names_ascending(CHECKS), "CHECKS: names must be unique and in byte order");

}  // namespace

// A span over the static array: it stays valid for the whole run and does not copy the rows.
std::span<const CheckDescriptor> checks() { return CHECKS; }

namespace {

// A home for the checks that use the current one. Windows always sets LOCALAPPDATA; Linux
// does not, so a run gets a scratch LOCALAPPDATA of its own, removed when it ends, and the
// variable is put back as it was.
struct ScratchHome final : selftest::Prepared {
  // Declared first, so it saves LOCALAPPDATA before the folder exists. Members are destroyed in
  // reverse order, so the variable is restored only after the folder is gone.
  selftest::EnvGuard saved{"LOCALAPPDATA"};
  // The scratch folder. prepare_home turns a CheckFailure thrown while a ScratchHome is built into
  // the run's refusal message.
  selftest::TempDir dir;
};

// The deepest database that a check opens below the temporary folder: the spool of a
// perch in the scratch home, ".tmpXXXXXX/qep/kivery/<perch id>/spool.db", with the
// longest perch id there may be.
constexpr std::size_t DEEPEST_DATABASE = std::string_view("/.tmpXXXXXX/qep/kivery/").size() +
                                         common::id_validate::MAX_ID_LEN +
                                         std::string_view("/spool.db").size();

// A temporary folder so long that the checks' databases in it would be past SQLite's limit
// for a path: the run cannot use it, and the checks would fail for that alone.
std::optional<std::string> too_long_for_databases(const std::filesystem::path& tmp) {
  // This is the room left for the temporary folder itself. DEEPEST_DATABASE counts 23 bytes before
  // the perch id and 9 after it. With a limit of 512 bytes and a MAX_ID_LEN of 64, the folder may
  // be 512 - 96 = 416 long.
  const std::size_t longest = common::sqlite::max_path_bytes() - DEEPEST_DATABASE;
  // A length equal to the room still passes; one unit more and the run is refused with a message
  // naming the folder, its length and both limits.
  if (tmp.native().size() <= longest) return std::nullopt;
  return "the temporary directory " + tmp.string() + " is " + std::to_string(tmp.native().size()) +
         " bytes long: the checks' databases in it would be longer than the " +
         std::to_string(common::sqlite::max_path_bytes()) + " bytes that SQLite takes for a path (" +
         std::to_string(longest) + " bytes at most for the directory)";
}

// The scratch home when neither LOCALAPPDATA nor USERPROFILE is usable; a home the user
// set is used as it is. Why the run cannot start, naming the folder it could not use.
std::expected<std::unique_ptr<selftest::Prepared>, std::string> prepare_home() {
  // This test comes first, so the run is refused for the temporary folder even when the user's own
  // home would be used.
  if (auto problem = too_long_for_databases(platform::fs::temp_dir())) return std::unexpected(*problem);
  // A variable counts only when it is set and not empty, so an empty value is treated like a
  // missing one.
  auto usable = [](const char* name) {
    auto v = platform::env::get(name);
    return v && !v->empty();
  };
  // Either variable is enough. nullptr means there is nothing to prepare, and the checks work in
  // the current home as it is.
  if (usable("LOCALAPPDATA") || usable("USERPROFILE")) return nullptr;
  std::unique_ptr<ScratchHome> scratch;
  // Building ScratchHome saves the variable and creates the folder inside the try, so a failure
  // there becomes the run's refusal message instead of an escaping exception.
  try {
    scratch = std::make_unique<ScratchHome>();
  } catch (const selftest::CheckFailure& failure) {
    // The message from the check failure is kept, so the refusal says why the folder could not be
    // made.
    return std::unexpected("no scratch home for the run: " + failure.message());
  }
  // Taken before LOCALAPPDATA is changed, so the error message below can name the folder it failed
  // to use.
  const std::string path = scratch->dir.path().string();
  // On failure scratch is destroyed as the function returns: the folder is removed and
  // LOCALAPPDATA is restored before the caller sees the error.
  if (auto set = platform::env::set("LOCALAPPDATA", path); !set)
    return std::unexpected("cannot set LOCALAPPDATA to " + path + ": " + set.error().message());
  // The unique_ptr<ScratchHome> converts to the declared unique_ptr<Prepared>. Ownership passes to
  // the caller, and LOCALAPPDATA points at the folder for as long as the caller holds it.
  return scratch;
}

}  // namespace

int run_checks(int argc, char** argv) {
  // prepare_home is handed over as the prepare step through a designated initializer; argc and
  // argv reach the runner unchanged, and its result is the program's exit status.
  return selftest::run_tests_main(CHECKS, argc, argv, {.prepare = prepare_home});
}

}  // namespace kiv_selftest
