#include "main.h"

#include <array>
#include <iostream>

#include "common/id_validate.h"
#include "common/kivery.h"
#include "common/types.h"
#include "kiv/new_alarm.h"
#include "kiv/poll.h"
#include "kiv/resume.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace kiv_selftest {
namespace {

using selftest::CheckDescriptor;
using selftest::HomeUse;

// One line a check: its full name, its body and how it uses the home directory.
// `exclusive`: the check points the home variables elsewhere; `shared`: it works in the
// current home; `none`: it touches no home at all.
constexpr std::array CHECKS{
    // common::id_validate
    CheckDescriptor{"common::id_validate::tests::accepts_reasonable_ids", &common::id_validate::tests::accepts_reasonable_ids, HomeUse::none},
    CheckDescriptor{"common::id_validate::tests::rejects_hostile_ids", &common::id_validate::tests::rejects_hostile_ids, HomeUse::none},
    // common::kivery
    CheckDescriptor{"common::kivery::tests::bin_dir_is_qep_home_bin_and_exists", &common::kivery::tests::bin_dir_is_qep_home_bin_and_exists, HomeUse::exclusive},
    CheckDescriptor{"common::kivery::tests::platform_default_uses_localappdata_on_windows", &common::kivery::tests::platform_default_uses_localappdata_on_windows, HomeUse::exclusive},
    CheckDescriptor{"common::kivery::tests::qep_home_honors_env_override", &common::kivery::tests::qep_home_honors_env_override, HomeUse::exclusive},
    CheckDescriptor{"common::kivery::tests::qep_home_ignores_empty_env_override", &common::kivery::tests::qep_home_ignores_empty_env_override, HomeUse::exclusive},
    // common::types
    CheckDescriptor{"common::types::tests::perch_state_capsule_roundtrips_as_lowercase", &common::types::tests::perch_state_capsule_roundtrips_as_lowercase, HomeUse::none},
    // kiv::new_alarm
    CheckDescriptor{"kiv::new_alarm::tests::accepts_normal_reminder_text", &kiv::new_alarm::tests::accepts_normal_reminder_text, HomeUse::none},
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
    // kiv::poll
    CheckDescriptor{"kiv::poll::tests::argv_rewrite_live_path", &kiv::poll::tests::argv_rewrite_live_path, HomeUse::none},
    CheckDescriptor{"kiv::poll::tests::argv_rewrite_never_includes_setup", &kiv::poll::tests::argv_rewrite_never_includes_setup, HomeUse::none},
    CheckDescriptor{"kiv::poll::tests::argv_rewrite_plain_listener", &kiv::poll::tests::argv_rewrite_plain_listener, HomeUse::none},
    CheckDescriptor{"kiv::poll::tests::argv_rewrite_psyche_path", &kiv::poll::tests::argv_rewrite_psyche_path, HomeUse::none},
    CheckDescriptor{"kiv::poll::tests::argv_rewrite_psyche_wins_when_both_flags_set", &kiv::poll::tests::argv_rewrite_psyche_wins_when_both_flags_set, HomeUse::none},
    CheckDescriptor{"kiv::poll::tests::compute_loop_deadline_caps_by_next_epoch", &kiv::poll::tests::compute_loop_deadline_caps_by_next_epoch, HomeUse::none},
    // kiv::resume
    CheckDescriptor{"kiv::resume::tests::is_worker_perch_false_cases", &kiv::resume::tests::is_worker_perch_false_cases, HomeUse::none},
    CheckDescriptor{"kiv::resume::tests::is_worker_perch_true_cases", &kiv::resume::tests::is_worker_perch_true_cases, HomeUse::none},
};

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
  std::optional<selftest::TempDir> scratch;
  if (!usable("LOCALAPPDATA") && !usable("USERPROFILE")) {
    try {
      scratch.emplace();
    } catch (const std::exception& e) {
      std::cerr << "error: " << e.what() << "\n";
      return 2;
    }
    if (auto set = platform::env::set("LOCALAPPDATA", scratch->path().string()); !set) {
      std::cerr << "error: cannot set LOCALAPPDATA: " << set.error().message() << "\n";
      return 2;
    }
  }
  const int status = selftest::run_tests_main(CHECKS, argc, argv);
  if (scratch) (void)platform::env::remove("LOCALAPPDATA");
  return status;
}

}  // namespace kiv_selftest
