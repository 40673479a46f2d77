/*
 * Works out where kiv keeps its files on disk and reads small facts from there. qep_home picks the
 * home from the environment (a non-empty QEP_HOME, else LOCALAPPDATA, else USERPROFILE) and
 * creates it; every directory function calls qep_home again, so each call follows the current
 * environment and recreates whatever is missing. Perch paths, the message marker and the session
 * cache are built under the kivery directory, and read_pid reads a perch record through the types
 * module. The checks change process-wide environment variables, so they serialise on one lock and
 * restore the variables afterwards.
 */
#include "common/kivery.h"

#include "common/types.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fatal.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "selftest/env.h"

namespace common::kivery {
namespace {

// A path "exists" when its metadata can be read: a regular file at the home path is
// returned unchanged (the subdirectory functions then fail to create below it).
void ensure_dir(const path& dir, std::string_view failure) {
  if (platform::fs::exists(dir)) return;
  // Any failure to create the directory stops the program, with the caller's message and the
  // error's own text.
  if (auto made = platform::fs::create_dir_all(dir); !made) platform::fatal(failure, made.error().message());
}

// An empty variable counts as unset, so QEP_HOME="" falls through to the platform default rather
// than giving an empty path.
std::optional<std::string> non_empty(const char* name) {
  auto value = platform::env::get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

path subdir(std::string_view name, std::string_view failure) {
  // Calling qep_home first creates the home, so create_dir_all only has to add the one
  // subdirectory below it.
  path dir = qep_home() / name;
  ensure_dir(dir, failure);
  return dir;
}

}  // namespace

path qep_home() {
  if (auto home = non_empty("QEP_HOME")) {
    path dir(*home);
    ensure_dir(dir, "Failed to create QEP_HOME directory");
    return dir;
  }
  path dir;
  // An empty LOCALAPPDATA is skipped, whereas USERPROFILE is taken even when empty.
  if (auto local = non_empty("LOCALAPPDATA")) {
    dir = path(*local) / "qep";
  } else if (auto profile = platform::env::get("USERPROFILE")) {
    // Used even when empty: that gives the relative AppData/Local/qep.
    dir = path(*profile) / "AppData" / "Local" / "qep";
  } else {
    platform::fatal("LOCALAPPDATA or USERPROFILE must be set on Windows",
                    "environment variable not found or not valid text");
  }
  ensure_dir(dir, "Failed to create qep home directory");
  return dir;
}

path kivery_dir() { return subdir("kivery", "Failed to create kivery directory"); }
path bin_dir() { return subdir("bin", "Failed to create bin dir"); }
path pulses_dir() { return subdir("pulses", "Failed to create pulse directory"); }

// Only the kivery directory is created here; the perch's own folder is left as it is, even when it
// does not exist.
path ready_file(std::string_view id) { return kivery_dir() / id / "ready"; }
path info_file(std::string_view id) { return kivery_dir() / id / "info.json"; }

void touch_has_messages(std::string_view id) {
  // The folder is not created: a perch without one has nobody to tell. A link in the
  // marker's place is not followed (write_file refuses it).
  (void)platform::fs::write_file(kivery_dir() / id / ".has-messages", "");
}

// A missing cache file gives an error, which is ignored like any other.
void clear_session_cache() { (void)platform::fs::remove_file(kivery_dir() / ".session-cache"); }

std::optional<std::uint32_t> read_pid(const path& perch_dir) {
  auto text = types::read_info_file(perch_dir / "info.json");
  if (!text) return std::nullopt;
  auto info = types::deserialize_info_json(*text);
  if (!info) return std::nullopt;
  // A pid stored as text, such as the "BUSY" that the listener writes when it is dropped, gives
  // nothing, as an unreadable record does.
  if (const auto* number = std::get_if<types::PidNumber>(&info->pid)) return number->value;
  return std::nullopt;
}

std::string generate_session_id(std::chrono::system_clock::time_point now, std::uint32_t pid) {
  using namespace std::chrono;
  const auto since = platform::clock::since_epoch(now);
  // Example: an instant 1.5 s after 1970 with pid 42 gives "1500000000-42".
  const auto nanos = static_cast<unsigned long long>(duration_cast<nanoseconds>(since).count());
  return std::to_string(nanos) + "-" + std::to_string(pid);
}

std::string generate_session_id() {
  return generate_session_id(platform::clock::wall_now(), platform::process::current_pid());
}

}  // namespace common::kivery

namespace common::kivery::tests {
namespace {
// Shared by every check in this file, so no two of them change the environment at the same time.
selftest::EnvLock ENV_LOCK;
}

KIV_CHECK(bin_dir_is_qep_home_bin_and_exists) {
  selftest::EnvLockHold hold(ENV_LOCK);
  // Saves these variables and puts them back once the check ends, whichever of them the check
  // changes.
  selftest::EnvGuard guard{"QEP_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE"};
  selftest::TempDir tmp;
  const path home = tmp.path() / "custom-qep-bin";
  selftest::require_ok(platform::env::set("QEP_HOME", home.string()), "set QEP_HOME");
  const path bin = bin_dir();
  selftest::require_eq(bin.string(), (home / "bin").string());
  selftest::require(platform::fs::is_directory(bin), "bin dir must exist");
}

KIV_CHECK(platform_default_uses_localappdata_on_windows) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{"QEP_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE"};
  selftest::TempDir tmp;
  selftest::require_ok(platform::env::remove("QEP_HOME"), "remove QEP_HOME");
  selftest::require_ok(platform::env::set("LOCALAPPDATA", tmp.path().string()), "set LOCALAPPDATA");
  const path home = qep_home();
  selftest::require_eq(home.string(), (tmp.path() / "qep").string());
  selftest::require(platform::fs::is_directory(home), "home must exist");
}

KIV_CHECK(qep_home_honors_env_override) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{"QEP_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE"};
  selftest::TempDir tmp;
  const path wanted = tmp.path() / "custom-qep";
  selftest::require_ok(platform::env::set("QEP_HOME", wanted.string()), "set QEP_HOME");
  const path home = qep_home();
  selftest::require_eq(home.string(), wanted.string(), "qep_home must return QEP_HOME value verbatim");
  selftest::require(platform::fs::is_directory(home), "qep_home must create the QEP_HOME dir eagerly");
}

// An empty QEP_HOME must fall through to LOCALAPPDATA/qep and must not give an empty home.
KIV_CHECK(qep_home_ignores_empty_env_override) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{"QEP_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE"};
  selftest::TempDir tmp;
  selftest::require_ok(platform::env::set("QEP_HOME", ""), "set QEP_HOME");
  selftest::require_ok(platform::env::set("LOCALAPPDATA", tmp.path().string()), "set LOCALAPPDATA");
  const path home = qep_home();
  selftest::require(!home.empty(), "empty QEP_HOME must fall through");
  selftest::require_eq(home.string(), (tmp.path() / "qep").string(),
                       "empty QEP_HOME must yield the platform default");
}

}  // namespace common::kivery::tests
