#include "main.h"

#include <array>

#include "cli/cli.h"
#include "common/dorvex.h"
#include "common/handoff.h"
#include "common/id_validate.h"
#include "common/kivery.h"
#include "common/listener.h"
#include "common/spool.h"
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
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace kiv_selftest {
namespace {

using selftest::CheckDescriptor;
using selftest::HomeUse;

// One line a check: its full name, its body and how it uses the home directory.
// `exclusive`: the check points the home variables elsewhere; `shared`: it works in the
// current home; `scoped`: it works in the current home and holds it itself, only where
// it uses it; `none`: it touches no home at all.
constexpr std::array CHECKS{
    // cli
    CheckDescriptor{"cli::tests::legacy_pulse_subcommand_rejected", &cli::tests::legacy_pulse_subcommand_rejected, HomeUse::none},
    CheckDescriptor{"cli::tests::parses_new_alarm_with_message_file", &cli::tests::parses_new_alarm_with_message_file, HomeUse::none},
    CheckDescriptor{"cli::tests::parses_new_alarm_with_positional_body", &cli::tests::parses_new_alarm_with_positional_body, HomeUse::none},
    // common::dorvex
    CheckDescriptor{"common::dorvex::tests::frame_message_matches_hook_sentinel_format", &common::dorvex::tests::frame_message_matches_hook_sentinel_format, HomeUse::none},
    CheckDescriptor{"common::dorvex::tests::new_returns_notfound_when_dorvex_missing", &common::dorvex::tests::new_returns_notfound_when_dorvex_missing, HomeUse::exclusive},
    // common::handoff
    CheckDescriptor{"common::handoff::tests::empty_array_returns_none", &common::handoff::tests::empty_array_returns_none, HomeUse::none},
    CheckDescriptor{"common::handoff::tests::env_var_constants_are_stable", &common::handoff::tests::env_var_constants_are_stable, HomeUse::none},
    CheckDescriptor{"common::handoff::tests::extract_from_valid_manifest", &common::handoff::tests::extract_from_valid_manifest, HomeUse::none},
    CheckDescriptor{"common::handoff::tests::handoff_child_env_constant_stable", &common::handoff::tests::handoff_child_env_constant_stable, HomeUse::none},
    CheckDescriptor{"common::handoff::tests::is_same_file_literal_equality", &common::handoff::tests::is_same_file_literal_equality, HomeUse::none},
    CheckDescriptor{"common::handoff::tests::is_same_file_nonexistent_returns_false", &common::handoff::tests::is_same_file_nonexistent_returns_false, HomeUse::none},
    CheckDescriptor{"common::handoff::tests::is_same_file_same_canonical_via_tempfile", &common::handoff::tests::is_same_file_same_canonical_via_tempfile, HomeUse::none},
    CheckDescriptor{"common::handoff::tests::malformed_structure_returns_none", &common::handoff::tests::malformed_structure_returns_none, HomeUse::none},
    CheckDescriptor{"common::handoff::tests::missing_install_path_field_returns_none", &common::handoff::tests::missing_install_path_field_returns_none, HomeUse::none},
    CheckDescriptor{"common::handoff::tests::missing_plugin_returns_none", &common::handoff::tests::missing_plugin_returns_none, HomeUse::none},
    CheckDescriptor{"common::handoff::tests::under_wrapper_env_constant_stable", &common::handoff::tests::under_wrapper_env_constant_stable, HomeUse::none},
    // common::id_validate
    CheckDescriptor{"common::id_validate::tests::accepts_reasonable_ids", &common::id_validate::tests::accepts_reasonable_ids, HomeUse::none},
    CheckDescriptor{"common::id_validate::tests::rejects_hostile_ids", &common::id_validate::tests::rejects_hostile_ids, HomeUse::none},
    // common::kivery
    CheckDescriptor{"common::kivery::tests::bin_dir_is_qep_home_bin_and_exists", &common::kivery::tests::bin_dir_is_qep_home_bin_and_exists, HomeUse::exclusive},
    CheckDescriptor{"common::kivery::tests::platform_default_uses_localappdata_on_windows", &common::kivery::tests::platform_default_uses_localappdata_on_windows, HomeUse::exclusive},
    CheckDescriptor{"common::kivery::tests::qep_home_honors_env_override", &common::kivery::tests::qep_home_honors_env_override, HomeUse::exclusive},
    CheckDescriptor{"common::kivery::tests::qep_home_ignores_empty_env_override", &common::kivery::tests::qep_home_ignores_empty_env_override, HomeUse::exclusive},
    // common::listener
    CheckDescriptor{"common::listener::tests::blocking_until_past_deadline_is_immediate", &common::listener::tests::blocking_until_past_deadline_is_immediate, HomeUse::scoped},
    CheckDescriptor{"common::listener::tests::blocking_until_respects_long_deadline_capped_by_timeout", &common::listener::tests::blocking_until_respects_long_deadline_capped_by_timeout, HomeUse::scoped},
    CheckDescriptor{"common::listener::tests::blocking_until_respects_short_deadline", &common::listener::tests::blocking_until_respects_short_deadline, HomeUse::scoped},
    // common::spool
    CheckDescriptor{"common::spool::tests::test_drain_all_marks_delivered_not_delete", &common::spool::tests::test_drain_all_marks_delivered_not_delete, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_drain_all_skips_already_delivered", &common::spool::tests::test_drain_all_skips_already_delivered, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_drain_all_still_returns_deferred", &common::spool::tests::test_drain_all_still_returns_deferred, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_drain_non_deferred_empty_when_only_deferred", &common::spool::tests::test_drain_non_deferred_empty_when_only_deferred, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_drain_non_deferred_skips_deferred_rows", &common::spool::tests::test_drain_non_deferred_skips_deferred_rows, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_drain_one_marks_delivered", &common::spool::tests::test_drain_one_marks_delivered, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_mark_delivered_empty_noop", &common::spool::tests::test_mark_delivered_empty_noop, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_mark_delivered_excludes_from_peek", &common::spool::tests::test_mark_delivered_excludes_from_peek, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_peek_all_is_nondestructive", &common::spool::tests::test_peek_all_is_nondestructive, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_peek_all_returns_undelivered", &common::spool::tests::test_peek_all_returns_undelivered, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_pending_count_excludes_delivered", &common::spool::tests::test_pending_count_excludes_delivered, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_pending_count_non_deferred_ignores_deferred", &common::spool::tests::test_pending_count_non_deferred_ignores_deferred, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_schema_migration_adds_deferred_column_idempotent", &common::spool::tests::test_schema_migration_adds_deferred_column_idempotent, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_schema_migration_idempotent", &common::spool::tests::test_schema_migration_idempotent, HomeUse::none},
    CheckDescriptor{"common::spool::tests::test_spool_message_default_not_deferred", &common::spool::tests::test_spool_message_default_not_deferred, HomeUse::shared},
    CheckDescriptor{"common::spool::tests::test_spool_message_deferred_sets_flag", &common::spool::tests::test_spool_message_deferred_sets_flag, HomeUse::shared},
    // common::types
    CheckDescriptor{"common::types::tests::perch_state_capsule_roundtrips_as_lowercase", &common::types::tests::perch_state_capsule_roundtrips_as_lowercase, HomeUse::none},
    // common::wrapper_state
    CheckDescriptor{"common::wrapper_state::tests::load_malformed_deletes_file_and_returns_none", &common::wrapper_state::tests::load_malformed_deletes_file_and_returns_none, HomeUse::none},
    CheckDescriptor{"common::wrapper_state::tests::load_missing_returns_none", &common::wrapper_state::tests::load_missing_returns_none, HomeUse::none},
    CheckDescriptor{"common::wrapper_state::tests::roundtrip", &common::wrapper_state::tests::roundtrip, HomeUse::none},
    CheckDescriptor{"common::wrapper_state::tests::write_atomic_no_stray_tmp", &common::wrapper_state::tests::write_atomic_no_stray_tmp, HomeUse::none},
    // kiv::cleanup
    CheckDescriptor{"kiv::cleanup::tests::cleanup_does_not_touch_non_matching_psyche_or_listener", &kiv::cleanup::tests::cleanup_does_not_touch_non_matching_psyche_or_listener, HomeUse::exclusive},
    CheckDescriptor{"kiv::cleanup::tests::cleanup_skips_psyche_perch_with_matching_session_id", &kiv::cleanup::tests::cleanup_skips_psyche_perch_with_matching_session_id, HomeUse::exclusive},
    CheckDescriptor{"kiv::cleanup::tests::cleanup_still_removes_working_perch_with_matching_session_id", &kiv::cleanup::tests::cleanup_still_removes_working_perch_with_matching_session_id, HomeUse::exclusive},
    CheckDescriptor{"kiv::cleanup::tests::cleanup_still_soft_stops_listener_perch_with_matching_session_id", &kiv::cleanup::tests::cleanup_still_soft_stops_listener_perch_with_matching_session_id, HomeUse::exclusive},
    // kiv::hook_idle
    CheckDescriptor{"kiv::hook_idle::tests::no_sentinel_when_info_missing", &kiv::hook_idle::tests::no_sentinel_when_info_missing, HomeUse::exclusive},
    CheckDescriptor{"kiv::hook_idle::tests::no_sentinel_when_kiv_echo_commune_guard_set", &kiv::hook_idle::tests::no_sentinel_when_kiv_echo_commune_guard_set, HomeUse::exclusive},
    CheckDescriptor{"kiv::hook_idle::tests::no_sentinel_when_perch_not_live", &kiv::hook_idle::tests::no_sentinel_when_perch_not_live, HomeUse::exclusive},
    CheckDescriptor{"kiv::hook_idle::tests::no_sentinel_when_psyche_ready_absent", &kiv::hook_idle::tests::no_sentinel_when_psyche_ready_absent, HomeUse::exclusive},
    CheckDescriptor{"kiv::hook_idle::tests::no_sentinel_when_session_id_empty", &kiv::hook_idle::tests::no_sentinel_when_session_id_empty, HomeUse::exclusive},
    CheckDescriptor{"kiv::hook_idle::tests::sentinel_created_for_live_with_psyche_ready", &kiv::hook_idle::tests::sentinel_created_for_live_with_psyche_ready, HomeUse::exclusive},
    // kiv::new_alarm
    CheckDescriptor{"kiv::new_alarm::tests::accepts_normal_reminder_text", &kiv::new_alarm::tests::accepts_normal_reminder_text, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::drain_due_into_cache_empty_is_noop", &kiv::new_alarm::tests::drain_due_into_cache_empty_is_noop, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::drain_due_into_cache_fires_and_persists_remaining", &kiv::new_alarm::tests::drain_due_into_cache_fires_and_persists_remaining, HomeUse::shared},
    CheckDescriptor{"kiv::new_alarm::tests::fire_expired_inline_splits_by_deadline", &kiv::new_alarm::tests::fire_expired_inline_splits_by_deadline, HomeUse::shared},
    CheckDescriptor{"kiv::new_alarm::tests::load_with_mtime_missing_file_returns_empty", &kiv::new_alarm::tests::load_with_mtime_missing_file_returns_empty, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::next_pulse_epoch_none_when_all_expired", &kiv::new_alarm::tests::next_pulse_epoch_none_when_all_expired, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::next_pulse_epoch_returns_minimum_future", &kiv::new_alarm::tests::next_pulse_epoch_returns_minimum_future, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::parse_time_spec_bad_returns_err", &kiv::new_alarm::tests::parse_time_spec_bad_returns_err, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::parse_time_spec_relative_hours_minutes", &kiv::new_alarm::tests::parse_time_spec_relative_hours_minutes, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::parse_time_spec_relative_minutes", &kiv::new_alarm::tests::parse_time_spec_relative_minutes, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::rejects_drive_rooted_with_slash_command_fragment", &kiv::new_alarm::tests::rejects_drive_rooted_with_slash_command_fragment, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::rejects_msys_virtual_roots", &kiv::new_alarm::tests::rejects_msys_virtual_roots, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::rejects_program_files_git_prefix", &kiv::new_alarm::tests::rejects_program_files_git_prefix, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::resolve_body_prefers_positional_over_file", &kiv::new_alarm::tests::resolve_body_prefers_positional_over_file, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::resolve_body_uses_file_when_positional_empty", &kiv::new_alarm::tests::resolve_body_uses_file_when_positional_empty, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::write_back_empty_vec_writes_bracket_pair", &kiv::new_alarm::tests::write_back_empty_vec_writes_bracket_pair, HomeUse::none},
    CheckDescriptor{"kiv::new_alarm::tests::write_back_roundtrips_via_load_with_mtime", &kiv::new_alarm::tests::write_back_roundtrips_via_load_with_mtime, HomeUse::none},
    // kiv::plugin_session_start
    CheckDescriptor{"kiv::plugin_session_start::tests::drift_returns_updated_value_preserving_sibling_order", &kiv::plugin_session_start::tests::drift_returns_updated_value_preserving_sibling_order, HomeUse::none},
    CheckDescriptor{"kiv::plugin_session_start::tests::match_returns_none", &kiv::plugin_session_start::tests::match_returns_none, HomeUse::none},
    CheckDescriptor{"kiv::plugin_session_start::tests::missing_env_object_is_created_preserving_siblings", &kiv::plugin_session_start::tests::missing_env_object_is_created_preserving_siblings, HomeUse::none},
    CheckDescriptor{"kiv::plugin_session_start::tests::non_object_env_is_replaced", &kiv::plugin_session_start::tests::non_object_env_is_replaced, HomeUse::none},
    CheckDescriptor{"kiv::plugin_session_start::tests::non_object_root_returns_none", &kiv::plugin_session_start::tests::non_object_root_returns_none, HomeUse::none},
    CheckDescriptor{"kiv::plugin_session_start::tests::parse_kiv_returns_last_export_line", &kiv::plugin_session_start::tests::parse_kiv_returns_last_export_line, HomeUse::none},
    CheckDescriptor{"kiv::plugin_session_start::tests::parse_kiv_returns_none_when_absent", &kiv::plugin_session_start::tests::parse_kiv_returns_none_when_absent, HomeUse::none},
    CheckDescriptor{"kiv::plugin_session_start::tests::partial_drift_returns_some", &kiv::plugin_session_start::tests::partial_drift_returns_some, HomeUse::none},
    // kiv::poll
    CheckDescriptor{"kiv::poll::tests::argv_rewrite_live_path", &kiv::poll::tests::argv_rewrite_live_path, HomeUse::none},
    CheckDescriptor{"kiv::poll::tests::argv_rewrite_never_includes_setup", &kiv::poll::tests::argv_rewrite_never_includes_setup, HomeUse::none},
    CheckDescriptor{"kiv::poll::tests::argv_rewrite_plain_listener", &kiv::poll::tests::argv_rewrite_plain_listener, HomeUse::none},
    CheckDescriptor{"kiv::poll::tests::argv_rewrite_psyche_path", &kiv::poll::tests::argv_rewrite_psyche_path, HomeUse::none},
    CheckDescriptor{"kiv::poll::tests::argv_rewrite_psyche_wins_when_both_flags_set", &kiv::poll::tests::argv_rewrite_psyche_wins_when_both_flags_set, HomeUse::none},
    CheckDescriptor{"kiv::poll::tests::compute_loop_deadline_caps_by_next_epoch", &kiv::poll::tests::compute_loop_deadline_caps_by_next_epoch, HomeUse::none},
    CheckDescriptor{"kiv::poll::tests::is_handoff_child_reads_env_var", &kiv::poll::tests::is_handoff_child_reads_env_var, HomeUse::none},
    // kiv::resume
    CheckDescriptor{"kiv::resume::tests::is_worker_perch_false_cases", &kiv::resume::tests::is_worker_perch_false_cases, HomeUse::none},
    CheckDescriptor{"kiv::resume::tests::is_worker_perch_true_cases", &kiv::resume::tests::is_worker_perch_true_cases, HomeUse::none},
    // live::start
    CheckDescriptor{"live::start::tests::test_relocate_log_file", &live::start::tests::test_relocate_log_file, HomeUse::none},
    CheckDescriptor{"live::start::tests::test_relocate_log_file_missing_source", &live::start::tests::test_relocate_log_file_missing_source, HomeUse::none},
    // live::wrapper::echo_fire
    CheckDescriptor{"live::wrapper::echo_fire::tests::clamp_short_pulse_floor_is_60", &live::wrapper::echo_fire::tests::clamp_short_pulse_floor_is_60, HomeUse::none},
    CheckDescriptor{"live::wrapper::echo_fire::tests::decision_fire_on_zero_window", &live::wrapper::echo_fire::tests::decision_fire_on_zero_window, HomeUse::none},
    CheckDescriptor{"live::wrapper::echo_fire::tests::decision_fire_when_sentinel_stale_via_zero_window", &live::wrapper::echo_fire::tests::decision_fire_when_sentinel_stale_via_zero_window, HomeUse::none},
    CheckDescriptor{"live::wrapper::echo_fire::tests::decision_skip_no_sentinel_when_absent", &live::wrapper::echo_fire::tests::decision_skip_no_sentinel_when_absent, HomeUse::none},
    CheckDescriptor{"live::wrapper::echo_fire::tests::decision_skip_sentinel_fresh_when_sentinel_just_written", &live::wrapper::echo_fire::tests::decision_skip_sentinel_fresh_when_sentinel_just_written, HomeUse::none},
    CheckDescriptor{"live::wrapper::echo_fire::tests::echo_commune_window_constant_is_15_min", &live::wrapper::echo_fire::tests::echo_commune_window_constant_is_15_min, HomeUse::none},
    CheckDescriptor{"live::wrapper::echo_fire::tests::fire_when_sentinel_stale_via_zero_window", &live::wrapper::echo_fire::tests::fire_when_sentinel_stale_via_zero_window, HomeUse::none},
    CheckDescriptor{"live::wrapper::echo_fire::tests::lifecycle_delete_then_recreate_resets_age", &live::wrapper::echo_fire::tests::lifecycle_delete_then_recreate_resets_age, HomeUse::none},
    CheckDescriptor{"live::wrapper::echo_fire::tests::missing_sentinel_returns_skip_no_sentinel", &live::wrapper::echo_fire::tests::missing_sentinel_returns_skip_no_sentinel, HomeUse::none},
    CheckDescriptor{"live::wrapper::echo_fire::tests::no_fire_when_sentinel_absent", &live::wrapper::echo_fire::tests::no_fire_when_sentinel_absent, HomeUse::none},
    CheckDescriptor{"live::wrapper::echo_fire::tests::no_fire_when_sentinel_fresh", &live::wrapper::echo_fire::tests::no_fire_when_sentinel_fresh, HomeUse::none},
    CheckDescriptor{"live::wrapper::echo_fire::tests::sentinel_age_uses_creation_time_on_supported_fs", &live::wrapper::echo_fire::tests::sentinel_age_uses_creation_time_on_supported_fs, HomeUse::none},
    // live::wrapper::lifecycle
    CheckDescriptor{"live::wrapper::lifecycle::tests::epoch_roundtrip_recent", &live::wrapper::lifecycle::tests::epoch_roundtrip_recent, HomeUse::none},
    CheckDescriptor{"live::wrapper::lifecycle::tests::epoch_to_instant_future_epoch_returns_now", &live::wrapper::lifecycle::tests::epoch_to_instant_future_epoch_returns_now, HomeUse::none},
    // live::wrapper
    CheckDescriptor{"live::wrapper::tests::override_floor_math_14min_ctx_yields_60s", &live::wrapper::tests::override_floor_math_14min_ctx_yields_60s, HomeUse::none},
    CheckDescriptor{"live::wrapper::tests::passive_ctx_all_expired_returns_empty", &live::wrapper::tests::passive_ctx_all_expired_returns_empty, HomeUse::shared},
    CheckDescriptor{"live::wrapper::tests::passive_ctx_all_future_emits_all", &live::wrapper::tests::passive_ctx_all_future_emits_all, HomeUse::shared},
    CheckDescriptor{"live::wrapper::tests::passive_ctx_mix_keeps_future_only", &live::wrapper::tests::passive_ctx_mix_keeps_future_only, HomeUse::shared},
    CheckDescriptor{"live::wrapper::tests::passive_ctx_no_file_returns_empty", &live::wrapper::tests::passive_ctx_no_file_returns_empty, HomeUse::shared},
    CheckDescriptor{"live::wrapper::tests::poll_exit_code_contract_is_2_for_defer", &live::wrapper::tests::poll_exit_code_contract_is_2_for_defer, HomeUse::none},
    CheckDescriptor{"live::wrapper::tests::select_pulse_period_second_call_reverts_to_period", &live::wrapper::tests::select_pulse_period_second_call_reverts_to_period, HomeUse::none},
    CheckDescriptor{"live::wrapper::tests::select_pulse_period_uses_override_when_set", &live::wrapper::tests::select_pulse_period_uses_override_when_set, HomeUse::none},
    CheckDescriptor{"live::wrapper::tests::select_pulse_period_uses_period_when_no_override", &live::wrapper::tests::select_pulse_period_uses_period_when_no_override, HomeUse::none},
    CheckDescriptor{"live::wrapper::tests::under_wrapper_env_name_matches_poll_contract", &live::wrapper::tests::under_wrapper_env_name_matches_poll_contract, HomeUse::none},
};
static_assert(selftest::names_ascending(CHECKS), "CHECKS: names must be unique and in byte order");

}  // namespace

std::span<const CheckDescriptor> checks() { return CHECKS; }

int run_checks(int argc, char** argv) {
  // A home for the checks that use the current one. Windows always sets LOCALAPPDATA;
  // Linux does not, so when neither it nor USERPROFILE is usable, give the run a scratch
  // home and remove it afterwards. A home the user set is used as it is.
  auto usable = [](const char* name) {
    auto v = platform::env::get(name);
    return v && !v->empty();
  };
  // A run that cannot start has the status of a fatal stop outside a check, 101; 2 is
  // kept for wrong options.
  std::optional<selftest::TempDir> scratch;
  if (!usable("LOCALAPPDATA") && !usable("USERPROFILE")) {
    try {
      scratch.emplace();
    } catch (const std::exception& e) {
      platform::console::err() << "error: " + std::string(e.what()) + "\n";
      return 101;
    }
    if (auto set = platform::env::set("LOCALAPPDATA", scratch->path().string()); !set) {
      platform::console::err() << "error: cannot set LOCALAPPDATA: " + set.error().message() + "\n";
      return 101;
    }
  }
  const int status = selftest::run_tests_main(CHECKS, argc, argv);
  if (scratch) (void)platform::env::remove("LOCALAPPDATA");
  return status;
}

}  // namespace kiv_selftest
