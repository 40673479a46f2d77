// The program's check table: its order, its descriptor fields, and that every descriptor
// points at the check's own name in its own source file.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "main.h"
#include "platform/fs.h"
#include "selftest/check.h"

namespace {

using selftest::CheckDescriptor;

// Every check the program is to have, by full name, in byte order.
constexpr std::array<std::string_view, 116> EXPECTED_NAMES{
    "cli::tests::legacy_pulse_subcommand_rejected",
    "cli::tests::parses_new_alarm_with_message_file",
    "cli::tests::parses_new_alarm_with_positional_body",
    "common::dorvex::tests::frame_message_matches_hook_sentinel_format",
    "common::dorvex::tests::new_returns_notfound_when_dorvex_missing",
    "common::handoff::tests::empty_array_returns_none",
    "common::handoff::tests::env_var_constants_are_stable",
    "common::handoff::tests::extract_from_valid_manifest",
    "common::handoff::tests::handoff_child_env_constant_stable",
    "common::handoff::tests::is_same_file_literal_equality",
    "common::handoff::tests::is_same_file_nonexistent_returns_false",
    "common::handoff::tests::is_same_file_same_canonical_via_tempfile",
    "common::handoff::tests::malformed_structure_returns_none",
    "common::handoff::tests::missing_install_path_field_returns_none",
    "common::handoff::tests::missing_plugin_returns_none",
    "common::handoff::tests::under_wrapper_env_constant_stable",
    "common::id_validate::tests::accepts_reasonable_ids",
    "common::id_validate::tests::rejects_hostile_ids",
    "common::kivery::tests::bin_dir_is_qep_home_bin_and_exists",
    "common::kivery::tests::platform_default_uses_localappdata_on_windows",
    "common::kivery::tests::qep_home_honors_env_override",
    "common::kivery::tests::qep_home_ignores_empty_env_override",
    "common::listener::tests::blocking_until_past_deadline_is_immediate",
    "common::listener::tests::blocking_until_respects_long_deadline_capped_by_timeout",
    "common::listener::tests::blocking_until_respects_short_deadline",
    "common::spool::tests::test_drain_all_marks_delivered_not_delete",
    "common::spool::tests::test_drain_all_skips_already_delivered",
    "common::spool::tests::test_drain_all_still_returns_deferred",
    "common::spool::tests::test_drain_non_deferred_empty_when_only_deferred",
    "common::spool::tests::test_drain_non_deferred_skips_deferred_rows",
    "common::spool::tests::test_drain_one_marks_delivered",
    "common::spool::tests::test_mark_delivered_empty_noop",
    "common::spool::tests::test_mark_delivered_excludes_from_peek",
    "common::spool::tests::test_peek_all_is_nondestructive",
    "common::spool::tests::test_peek_all_returns_undelivered",
    "common::spool::tests::test_pending_count_excludes_delivered",
    "common::spool::tests::test_pending_count_non_deferred_ignores_deferred",
    "common::spool::tests::test_schema_migration_adds_deferred_column_idempotent",
    "common::spool::tests::test_schema_migration_idempotent",
    "common::spool::tests::test_spool_message_default_not_deferred",
    "common::spool::tests::test_spool_message_deferred_sets_flag",
    "common::types::tests::perch_state_capsule_roundtrips_as_lowercase",
    "common::wrapper_state::tests::load_malformed_deletes_file_and_returns_none",
    "common::wrapper_state::tests::load_missing_returns_none",
    "common::wrapper_state::tests::roundtrip",
    "common::wrapper_state::tests::write_atomic_no_stray_tmp",
    "kiv::cleanup::tests::cleanup_does_not_touch_non_matching_psyche_or_listener",
    "kiv::cleanup::tests::cleanup_skips_psyche_perch_with_matching_session_id",
    "kiv::cleanup::tests::cleanup_still_removes_working_perch_with_matching_session_id",
    "kiv::cleanup::tests::cleanup_still_soft_stops_listener_perch_with_matching_session_id",
    "kiv::hook_idle::tests::no_sentinel_when_info_missing",
    "kiv::hook_idle::tests::no_sentinel_when_kiv_echo_commune_guard_set",
    "kiv::hook_idle::tests::no_sentinel_when_perch_not_live",
    "kiv::hook_idle::tests::no_sentinel_when_psyche_ready_absent",
    "kiv::hook_idle::tests::no_sentinel_when_session_id_empty",
    "kiv::hook_idle::tests::sentinel_created_for_live_with_psyche_ready",
    "kiv::new_alarm::tests::accepts_normal_reminder_text",
    "kiv::new_alarm::tests::drain_due_into_cache_empty_is_noop",
    "kiv::new_alarm::tests::drain_due_into_cache_fires_and_persists_remaining",
    "kiv::new_alarm::tests::fire_expired_inline_splits_by_deadline",
    "kiv::new_alarm::tests::load_with_mtime_missing_file_returns_empty",
    "kiv::new_alarm::tests::next_pulse_epoch_none_when_all_expired",
    "kiv::new_alarm::tests::next_pulse_epoch_returns_minimum_future",
    "kiv::new_alarm::tests::parse_time_spec_bad_returns_err",
    "kiv::new_alarm::tests::parse_time_spec_relative_hours_minutes",
    "kiv::new_alarm::tests::parse_time_spec_relative_minutes",
    "kiv::new_alarm::tests::rejects_drive_rooted_with_slash_command_fragment",
    "kiv::new_alarm::tests::rejects_msys_virtual_roots",
    "kiv::new_alarm::tests::rejects_program_files_git_prefix",
    "kiv::new_alarm::tests::resolve_body_prefers_positional_over_file",
    "kiv::new_alarm::tests::resolve_body_uses_file_when_positional_empty",
    "kiv::new_alarm::tests::write_back_empty_vec_writes_bracket_pair",
    "kiv::new_alarm::tests::write_back_roundtrips_via_load_with_mtime",
    "kiv::plugin_session_start::tests::drift_returns_updated_value_preserving_sibling_order",
    "kiv::plugin_session_start::tests::match_returns_none",
    "kiv::plugin_session_start::tests::missing_env_object_is_created_preserving_siblings",
    "kiv::plugin_session_start::tests::non_object_env_is_replaced",
    "kiv::plugin_session_start::tests::non_object_root_returns_none",
    "kiv::plugin_session_start::tests::parse_kiv_returns_last_export_line",
    "kiv::plugin_session_start::tests::parse_kiv_returns_none_when_absent",
    "kiv::plugin_session_start::tests::partial_drift_returns_some",
    "kiv::poll::tests::argv_rewrite_live_path",
    "kiv::poll::tests::argv_rewrite_never_includes_setup",
    "kiv::poll::tests::argv_rewrite_plain_listener",
    "kiv::poll::tests::argv_rewrite_psyche_path",
    "kiv::poll::tests::argv_rewrite_psyche_wins_when_both_flags_set",
    "kiv::poll::tests::compute_loop_deadline_caps_by_next_epoch",
    "kiv::poll::tests::is_handoff_child_reads_env_var",
    "kiv::resume::tests::is_worker_perch_false_cases",
    "kiv::resume::tests::is_worker_perch_true_cases",
    "live::start::tests::test_relocate_log_file",
    "live::start::tests::test_relocate_log_file_missing_source",
    "live::wrapper::echo_fire::tests::clamp_short_pulse_floor_is_60",
    "live::wrapper::echo_fire::tests::decision_fire_on_zero_window",
    "live::wrapper::echo_fire::tests::decision_fire_when_sentinel_stale_via_zero_window",
    "live::wrapper::echo_fire::tests::decision_skip_no_sentinel_when_absent",
    "live::wrapper::echo_fire::tests::decision_skip_sentinel_fresh_when_sentinel_just_written",
    "live::wrapper::echo_fire::tests::echo_commune_window_constant_is_15_min",
    "live::wrapper::echo_fire::tests::fire_when_sentinel_stale_via_zero_window",
    "live::wrapper::echo_fire::tests::lifecycle_delete_then_recreate_resets_age",
    "live::wrapper::echo_fire::tests::missing_sentinel_returns_skip_no_sentinel",
    "live::wrapper::echo_fire::tests::no_fire_when_sentinel_absent",
    "live::wrapper::echo_fire::tests::no_fire_when_sentinel_fresh",
    "live::wrapper::echo_fire::tests::sentinel_age_uses_creation_time_on_supported_fs",
    "live::wrapper::lifecycle::tests::epoch_roundtrip_recent",
    "live::wrapper::lifecycle::tests::epoch_to_instant_future_epoch_returns_now",
    "live::wrapper::tests::override_floor_math_14min_ctx_yields_60s",
    "live::wrapper::tests::passive_ctx_all_expired_returns_empty",
    "live::wrapper::tests::passive_ctx_all_future_emits_all",
    "live::wrapper::tests::passive_ctx_mix_keeps_future_only",
    "live::wrapper::tests::passive_ctx_no_file_returns_empty",
    "live::wrapper::tests::poll_exit_code_contract_is_2_for_defer",
    "live::wrapper::tests::select_pulse_period_second_call_reverts_to_period",
    "live::wrapper::tests::select_pulse_period_uses_override_when_set",
    "live::wrapper::tests::select_pulse_period_uses_period_when_no_override",
    "live::wrapper::tests::under_wrapper_env_name_matches_poll_contract",
};

// The checks that compare constants only; they share one empty entry function.
constexpr std::string_view CONSTANT_ONLY[] = {
    "common::handoff::tests::env_var_constants_are_stable",
    "common::handoff::tests::handoff_child_env_constant_stable",
    "common::handoff::tests::under_wrapper_env_constant_stable",
    "live::wrapper::echo_fire::tests::clamp_short_pulse_floor_is_60",
    "live::wrapper::echo_fire::tests::echo_commune_window_constant_is_15_min",
    "live::wrapper::tests::override_floor_math_14min_ctx_yields_60s",
    "live::wrapper::tests::poll_exit_code_contract_is_2_for_defer",
    "live::wrapper::tests::under_wrapper_env_name_matches_poll_contract",
};

// Every test reads the table afresh through this call, often inside a loop's condition and body,
// so it is expected to return the same span of descriptors each time it is called.
std::span<const CheckDescriptor> table() { return kiv_selftest::checks(); }

// The module is everything before the first "::tests::":
// "kiv::poll::tests::argv_rewrite_live_path" gives "kiv::poll". A name without "::tests::" makes
// find return npos, and substr then keeps the whole name.
std::string_view module_of(std::string_view name) { return name.substr(0, name.find("::tests::")); }

// The module's own source file: src/<module path>.cpp, live::wrapper's mod.cpp, and any
// file of src/cli for the command line.
bool is_module_file(std::string_view module, std::string_view file) {
  // Only prefix and suffix are checked, so any .cpp file in src/cli or in a folder below it is
  // accepted for a command-line check.
  if (module == "cli") return file.starts_with("src/cli/") && file.ends_with(".cpp");
  // The general rule below would ask for src/live/wrapper.cpp, so this module is given its one
  // file by hand.
  if (module == "live::wrapper") return file == "src/live/wrapper/mod.cpp";
  // The remaining modules map one to one onto a path: "common::spool" becomes "src/common/spool",
  // then ".cpp" is added.
  std::string path = "src/";
  for (std::size_t i = 0; i < module.size(); ++i) {
    // At the last character compare sees only one character, which cannot equal "::", so a lone
    // trailing ':' is copied as it is.
    if (module.compare(i, 2, "::") == 0) {
      path += '/';
      // Together with the loop's own ++i, this skips both colons of the "::".
      ++i;
    } else {
      path += module[i];
    }
  }
  // An exact match is required, so a check defined in any other file of the module fails the test.
  return file == path + ".cpp";
}

// Most tests below loop over the rows and would pass with nothing to loop over; this one fails by
// name when the table is empty.
TEST(CheckTable, IsNotEmpty) { EXPECT_FALSE(table().empty()); }

TEST(CheckTable, NamesAreUniqueAndStrictlyAscendingInByteOrder) {
  // Checked at compile time. is_sorted lets equal neighbours through; a repeated name in the list
  // is caught instead when the table, which must be strictly ascending, is compared with it entry
  // by entry. string_view compares through char_traits<char>, which orders by unsigned byte value.
  static_assert(std::is_sorted(EXPECTED_NAMES.begin(), EXPECTED_NAMES.end()));
  // Starting at 1 compares each row with the one before it, so a table of 0 or 1 rows makes no
  // comparison. EXPECT_LT is strict, so a repeated name fails here too.
  for (std::size_t i = 1; i < table().size(); ++i)
    EXPECT_LT(table()[i - 1].name, table()[i].name) << "at entry " << i;
}

TEST(CheckTable, EveryNameIsAnExpectedCheck) {
  // This catches a row that the list does not know; the next test catches the reverse.
  const std::set<std::string_view> expected(EXPECTED_NAMES.begin(), EXPECTED_NAMES.end());
  for (const auto& d : table()) EXPECT_TRUE(expected.contains(d.name)) << d.name;
}

// The table is complete: a row dropped from it fails here, by the name it lacks, although
// the runner would report the remaining checks as passing.
TEST(CheckTable, HoldsExactlyTheExpectedChecks) {
  std::set<std::string_view> registered;
  for (const auto& d : table()) registered.insert(d.name);
  // Every missing name is reported before the size is compared, so a dropped row is named in the
  // failure rather than only showing up as a count.
  for (const auto name : EXPECTED_NAMES) EXPECT_TRUE(registered.contains(name)) << "not registered: " << name;
  // ASSERT ends the test when the sizes differ, so the indexed loop below never reads past the end
  // of either sequence.
  ASSERT_EQ(table().size(), EXPECTED_NAMES.size());
  // Comparing position by position also fixes the order of the rows, not only which names they
  // hold.
  for (std::size_t i = 0; i < table().size(); ++i) EXPECT_EQ(table()[i].name, EXPECTED_NAMES[i]);
}

// Every flag must keep its plain value; a row that sets any of them fails under its own name.
TEST(CheckTable, EveryCheckIsAPlainUnitCheck) {
  for (const auto& d : table()) {
    // A null check means the row has nothing to run.
    EXPECT_NE(d.check, nullptr) << d.name;
    EXPECT_FALSE(d.ignore) << d.name;
    EXPECT_FALSE(d.ignore_message.has_value()) << d.name;
    EXPECT_EQ(d.should_fail, selftest::ShouldFail::no) << d.name;
    EXPECT_FALSE(d.expected_message.has_value()) << d.name;
    EXPECT_FALSE(d.compile_fail) << d.name;
    EXPECT_FALSE(d.no_run) << d.name;
    EXPECT_EQ(d.kind, selftest::Kind::unit) << d.name;
  }
}

TEST(CheckTable, ConstantOnlyChecksShareTheEmptyEntry) {
  // The test works both ways: each name in this list must use the shared constants_hold entry, and
  // no other check may use it.
  const std::set<std::string_view> constant_only(std::begin(CONSTANT_ONLY), std::end(CONSTANT_ONLY));
  for (const auto& d : table()) {
    // Entries are compared by address, so only the one shared function counts, not another body
    // that merely does the same.
    const bool shared_entry = d.check->body == &selftest::constants_hold;
    EXPECT_EQ(shared_entry, constant_only.contains(d.name)) << d.name;
  }
}

// Line, columns and file are computed from where each check is defined: read them back.
TEST(CheckTable, EachDescriptorPointsAtTheChecksOwnNameInItsModulesFile) {
  // Each source file's lines are read once and kept here, keyed by the file's relative path, for
  // all the checks defined in it.
  std::map<std::string, std::vector<std::string>> files;
  for (const auto& d : table()) {
    // own_name is the last part of the full name; the next line checks that the module,
    // "::tests::" and this part put back together give the full name.
    const std::string_view own = d.own_name();
    EXPECT_EQ(d.name, std::string(module_of(d.name)) + "::tests::" + std::string(own));
    EXPECT_TRUE(is_module_file(module_of(d.name), d.source_file())) << d.name << " in " << d.source_file();
    // Start and end share a line, and the end column is the start plus the name's length, so the
    // span covers exactly the name. For "roundtrip" that is 9 columns.
    EXPECT_EQ(d.end_line(), d.start_line()) << d.name;
    EXPECT_EQ(d.end_column(), d.start_column() + own.size()) << d.name;
    EXPECT_EQ(d.start_column(), 8u) << d.name;

    // try_emplace inserts an empty vector only when the file is new, and fresh says whether it
    // still has to be read.
    auto [at, fresh] = files.try_emplace(d.source_file());
    if (fresh) {
      // The descriptor's file path is relative, so it is joined to KIV_SOURCE_DIR to reach the
      // file on disk.
      const auto text = platform::fs::read_text(std::string(KIV_SOURCE_DIR) + "/" + d.source_file());
      // The streamed message is only evaluated when the assertion fails, so error() is never read
      // from a value that succeeded.
      ASSERT_TRUE(text.has_value()) << d.source_file() << ": " << text.error().message();
      std::string line;
      // Lines are split on '\n' alone, so a '\r' before it stays at the end of the line. That does
      // no harm, since only the start of a line is compared.
      for (char c : *text) {
        if (c == '\n')
          at->second.push_back(std::exchange(line, {}));
        else
          line += c;
      }
      // The text after the last '\n' is kept as a final line, empty when the file ends with a
      // newline, so line n always sits at index n - 1.
      at->second.push_back(line);
    }
    const auto& lines = at->second;
    // A start line of 0 would make the index below wrap around, and one past the file's end would
    // read past the vector; both stop the test instead.
    ASSERT_GE(d.start_line(), 1u) << d.name;
    ASSERT_LE(d.start_line(), lines.size()) << d.name;
    // The house style: KIV_CHECK / KIV_CONST at the start of the line.
    const std::string& source = lines[d.start_line() - 1];
    // The closing parenthesis keeps a prefix from matching: "(roundtrip)" does not match a line
    // that begins KIV_CHECK(roundtrip_more).
    const std::string name_in_macro = "(" + std::string(own) + ")";
    EXPECT_TRUE(source.starts_with("KIV_CHECK" + name_in_macro) ||
                source.starts_with("KIV_CONST" + name_in_macro))
        << d.name << ": " << source;
  }
}

}  // namespace
