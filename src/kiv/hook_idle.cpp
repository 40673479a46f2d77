#include "kiv/hook_idle.h"

#include <string>

#include "common/check_fixtures.h"
#include "common/id_validate.h"
#include "common/kivery.h"
#include "common/types.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace kiv::hook_idle {
namespace {

using common::types::PerchState;

// Set by the echo commune's own session, whose idle hook must not re-arm it. Any
// non-empty value counts, "0" and "false" as much as "1".
bool guard_set() {
  const auto value = platform::env::get("KIV_ECHO_COMMUNE");
  return value && !value->empty();
}

// A live agent with a session id (any non-empty text; records from before session ids
// were kept have none and are left alone).
bool is_live_with_session(std::string_view perch_id) {
  const auto text = common::types::read_info_file(common::kivery::info_file(perch_id));
  if (!text) return false;
  const auto info = common::types::deserialize_info_json(*text);
  return info && info->state == PerchState::Live && !info->session_id.empty();
}

}  // namespace

void write_more_done_sentinel(std::string_view perch_id) {
  if (guard_set()) return;
  // The id becomes a path component: one that could lead out of the kivery directory
  // names no perch of ours.
  if (!common::id_validate::validate_id(perch_id)) return;
  if (!is_live_with_session(perch_id)) return;
  const std::string psyche_id = std::string(perch_id) + "-psyche";
  // Any entry counts as the marker, a folder as much as a file; the Psyche perch's own
  // record is not consulted.
  if (!platform::fs::exists(common::kivery::ready_file(psyche_id))) return;
  // Truncated in place rather than replaced: the sentinel's creation time is what the
  // echo-commune decision reads. No folder is created for it, and a link in its place
  // is not followed (write_file refuses it).
  (void)platform::fs::write_file(common::kivery::kivery_dir() / psyche_id / ".more-done", "");
}

}  // namespace kiv::hook_idle

namespace kiv::hook_idle::tests {
namespace {

using common::types::PerchState;

selftest::EnvLock ENV_LOCK;

// Points the home at the check's own folder, with the guard off.
void enter_home(const selftest::TempDir& tmp) {
  selftest::require_ok(platform::env::set("QEP_HOME", tmp.path().string()), "set QEP_HOME");
  selftest::require_ok(platform::env::remove("KIV_ECHO_COMMUNE"), "remove KIV_ECHO_COMMUNE");
}

void write_psyche_ready_fixture() {
  const auto ready = common::kivery::ready_file("alpha-psyche");
  selftest::require_ok(platform::fs::create_dir_all(ready.parent_path()), "create Psyche perch folder");
  selftest::require_ok(platform::fs::write_file(ready, ""), "write Psyche ready");
}

std::filesystem::path sentinel() { return common::kivery::kivery_dir() / "alpha-psyche" / ".more-done"; }

}  // namespace

KIV_CHECK(no_sentinel_when_info_missing) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{"QEP_HOME", "KIV_ECHO_COMMUNE"};
  selftest::TempDir tmp;
  enter_home(tmp);
  write_more_done_sentinel("alpha");
  selftest::require(!platform::fs::exists(sentinel()),
                    "missing info.json must not panic nor create sentinel");
}

KIV_CHECK(no_sentinel_when_perch_not_live) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{"QEP_HOME", "KIV_ECHO_COMMUNE"};
  selftest::TempDir tmp;
  enter_home(tmp);
  common::check_fixtures::write_perch_record("alpha", PerchState::Listener, "sess-uuid-1");
  write_psyche_ready_fixture();
  write_more_done_sentinel("alpha");
  selftest::require(!platform::fs::exists(sentinel()), "non-Live perch must not produce sentinel");
}

KIV_CHECK(no_sentinel_when_session_id_empty) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{"QEP_HOME", "KIV_ECHO_COMMUNE"};
  selftest::TempDir tmp;
  enter_home(tmp);
  common::check_fixtures::write_perch_record("alpha", PerchState::Live, "");
  write_psyche_ready_fixture();
  write_more_done_sentinel("alpha");
  selftest::require(!platform::fs::exists(sentinel()), "empty session_id must skip sentinel (legacy safety)");
}

KIV_CHECK(no_sentinel_when_psyche_ready_absent) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{"QEP_HOME", "KIV_ECHO_COMMUNE"};
  selftest::TempDir tmp;
  enter_home(tmp);
  common::check_fixtures::write_perch_record("alpha", PerchState::Live, "sess-uuid-1");
  write_more_done_sentinel("alpha");
  selftest::require(!platform::fs::exists(sentinel()), "missing Psyche ready must skip sentinel");
}

KIV_CHECK(no_sentinel_when_kiv_echo_commune_guard_set) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{"QEP_HOME", "KIV_ECHO_COMMUNE"};
  selftest::TempDir tmp;
  enter_home(tmp);
  selftest::require_ok(platform::env::set("KIV_ECHO_COMMUNE", "1"), "set KIV_ECHO_COMMUNE");
  common::check_fixtures::write_perch_record("alpha", PerchState::Live, "sess-uuid-1");
  write_psyche_ready_fixture();
  write_more_done_sentinel("alpha");
  selftest::require(!platform::fs::exists(sentinel()), "guard must skip sentinel write (D-04)");
}

KIV_CHECK(sentinel_created_for_live_with_psyche_ready) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{"QEP_HOME", "KIV_ECHO_COMMUNE"};
  selftest::TempDir tmp;
  enter_home(tmp);
  common::check_fixtures::write_perch_record("alpha", PerchState::Live, "sess-uuid-1");
  write_psyche_ready_fixture();
  write_more_done_sentinel("alpha");
  selftest::require(platform::fs::exists(sentinel()), "sentinel must be created");
  const auto meta = selftest::require_ok(platform::fs::metadata(sentinel()), "sentinel metadata");
  selftest::require_eq(meta.size, std::uint64_t{0}, "sentinel must be zero bytes per D-02");
}

}  // namespace kiv::hook_idle::tests
