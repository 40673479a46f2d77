#include "kiv/cleanup.h"

#include <iostream>

#include "common/check_fixtures.h"
#include "common/kivery.h"
#include "common/types.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fatal.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "selftest/env.h"

namespace kiv::cleanup {
namespace {

using common::types::PerchState;
using std::filesystem::path;

constexpr const char* MARKERS[] = {"ready", "poison", ".idle-ready", ".has-messages"};

// `"session_id":"<id>"` searched in the raw record text. Records are written compactly
// (no blank after the colon), so no JSON reading is needed to find the session's
// perches; the closing quote keeps sess-1 from matching sess-10.
std::string match_pattern(std::string_view session_id) {
  return "\"session_id\":\"" + std::string(session_id) + "\"";
}

// A folder name as text: each ill-formed UTF-8 sequence becomes U+FFFD.
std::string name_as_text(const path& folder) {
  return platform::text::replace_invalid_utf8(folder.filename().string());
}

// Ends the perch's recorded process. On Windows this is a terminate with exit code 1;
// SIGKILL is the nearest here, and with it no exit code can be chosen. A text
// pid ("BUSY"), no pid, or a pid that cannot be opened ends nothing: the process layer
// never signals 0, 1 (init), anything above INT_MAX, or our own process.
void end_process(const path& perch) {
  if (const auto pid = common::kivery::read_pid(perch)) (void)platform::process::terminate(*pid);
}

// Takes the perch out of service but keeps its record and spool: the markers go, then
// the queued inbox files (extension exactly "msg"; a name that is only ".msg" has none).
void soft_stop(const path& perch) {
  for (const char* marker : MARKERS) (void)platform::fs::remove_file(perch / marker);
  const auto inbox = platform::fs::list_dir(perch / "inbox");
  if (!inbox) return;
  for (const auto& entry : *inbox) {
    // remove_file never removes a folder, and removes a link rather than its target.
    if (entry.path.extension() == ".msg") (void)platform::fs::remove_file(entry.path);
  }
}

void print_cleaned(std::ostream& status, std::string_view perch_id) {
  // One write for the whole line, so that lines of concurrent writers do not interleave.
  status << ("\x1b[36m\u2716 CLEANED:" + std::string(perch_id) + " (session cleanup)\x1b[0m\n");
  status.flush();
  if (!status) platform::fatal("Failed to write the clean-up status line to standard error");
}

// One entry of the kivery directory; anything that does not name a perch of the
// session is left as it is.
void clean_entry(const path& entry, std::string_view pattern, std::ostream& status) {
  if (!platform::fs::is_directory(entry)) return;
  const auto text = common::types::read_info_file(entry / "info.json");
  if (!text || text->find(pattern) == std::string::npos) return;
  const std::string perch_id = name_as_text(entry);
  const auto info = common::types::deserialize_info_json(*text);
  // A record beyond the reader's bounds is well-formed, only too deep to be read: like a
  // record that cannot be read, it keeps its perch untouched.
  if (!info && info.error().beyond_bounds) return;
  // The Psyche perch outlives the session it was started from.
  if (info && info->state == PerchState::Psyche) return;
  end_process(entry);
  if (!info || info->state == PerchState::Working) {
    // A link to a folder is removed itself, never what it points to.
    (void)platform::fs::remove_all(entry);
  } else {
    soft_stop(entry);
  }
  print_cleaned(status, perch_id);
}

}  // namespace

std::string settle_session_id(std::optional<std::string_view> session_id) {
  if (session_id) return std::string(*session_id);
  if (auto from_env = platform::env::get("KIV_SESSION_ID")) return *from_env;
  return common::kivery::generate_session_id();
}

void cleanup_session(std::optional<std::string_view> session_id) {
  cleanup_session(session_id, platform::console::err());
}

void cleanup_session(std::optional<std::string_view> session_id, std::ostream& status) {
  const std::string pattern = match_pattern(settle_session_id(session_id));
  common::kivery::clear_session_cache();
  const auto entries = platform::fs::list_dir(common::kivery::kivery_dir());
  if (!entries) return;
  for (const auto& entry : *entries) clean_entry(entry.path, pattern, status);
}

}  // namespace kiv::cleanup

namespace kiv::cleanup::tests {
namespace {

selftest::EnvLock ENV_LOCK;

void enter_home(const selftest::TempDir& tmp) {
  selftest::require_ok(platform::env::set("QEP_HOME", tmp.path().string()), "set QEP_HOME");
  selftest::require_ok(platform::env::remove("KIV_SESSION_ID"), "remove KIV_SESSION_ID");
}

// A perch with its record (pid 1, which the clean-up can never signal) and its ready marker.
void write_perch_fixture(std::string_view id, PerchState state, std::string_view session_id) {
  common::check_fixtures::write_perch_record(id, state, session_id);
  selftest::require_ok(platform::fs::write_file(common::kivery::ready_file(id), ""), "write ready");
}

}  // namespace

KIV_CHECK(cleanup_skips_psyche_perch_with_matching_session_id) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{"QEP_HOME", "KIV_SESSION_ID"};
  selftest::TempDir tmp;
  enter_home(tmp);
  const std::string_view session = "14619600-d2e1-40e7-aecb-833ff781dafb";
  write_perch_fixture("alpha-psyche", PerchState::Psyche, session);
  cleanup_session(session);
  selftest::require(platform::fs::exists(common::kivery::ready_file("alpha-psyche")),
                    "Psyche perch ready file was removed despite state=Psyche");
  selftest::require(platform::fs::exists(common::kivery::info_file("alpha-psyche")),
                    "Psyche perch info.json was removed despite state=Psyche");
}

KIV_CHECK(cleanup_does_not_touch_non_matching_psyche_or_listener) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{"QEP_HOME", "KIV_SESSION_ID"};
  selftest::TempDir tmp;
  enter_home(tmp);
  write_perch_fixture("alpha-psyche", PerchState::Psyche, "sess-A");
  write_perch_fixture("other-listener", PerchState::Listener, "sess-B");
  cleanup_session("sess-Z");
  selftest::require(platform::fs::exists(common::kivery::ready_file("alpha-psyche")),
                    "alpha-psyche ready file must be untouched");
  selftest::require(platform::fs::exists(common::kivery::ready_file("other-listener")),
                    "other-listener ready file must be untouched");
}

KIV_CHECK(cleanup_still_removes_working_perch_with_matching_session_id) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{"QEP_HOME", "KIV_SESSION_ID"};
  selftest::TempDir tmp;
  enter_home(tmp);
  write_perch_fixture("worker", PerchState::Working, "sess-working-1");
  cleanup_session("sess-working-1");
  selftest::require(!platform::fs::exists(common::kivery::kivery_dir() / "worker"),
                    "Working perch dir should have been removed");
}

KIV_CHECK(cleanup_still_soft_stops_listener_perch_with_matching_session_id) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{"QEP_HOME", "KIV_SESSION_ID"};
  selftest::TempDir tmp;
  enter_home(tmp);
  write_perch_fixture("listener", PerchState::Listener, "sess-listener-1");
  cleanup_session("sess-listener-1");
  selftest::require(!platform::fs::exists(common::kivery::ready_file("listener")),
                    "Listener perch ready file should have been removed");
  selftest::require(platform::fs::exists(common::kivery::info_file("listener")),
                    "Listener perch info.json should have been preserved (soft-stop)");
}

}  // namespace kiv::cleanup::tests
