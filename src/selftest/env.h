#pragma once
// Conventions of the checks that change the environment or need a private folder.
//
// An environment check takes, in this order, its module's lock, an EnvGuard saving the
// module's variables, and a TempDir; leaving the scope undoes them in reverse order:
// the folder is removed, the variables are restored, the lock is released (poisoned when
// the check is failing).
//
//   selftest::EnvLockHold hold(ENV_LOCK);
//   selftest::EnvGuard guard{"QEP_HOME", "KIV_ECHO_COMMUNE"};
//   selftest::TempDir tmp;
#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_lock.h"

namespace selftest {

// A module's environment lock. A check that fails while holding it leaves it poisoned;
// the next check takes it over as if it had been released normally.
struct EnvLock {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
};

class EnvLockHold {
 public:
  explicit EnvLockHold(EnvLock& lock);
  EnvLockHold(const EnvLockHold&) = delete;
  EnvLockHold& operator=(const EnvLockHold&) = delete;
  ~EnvLockHold();
  // Whether the lock was poisoned when this hold took it.
  bool took_over_poisoned() const { return was_poisoned_; }

 private:
  EnvLock& lock_;
  int exceptions_at_start_;
  bool was_poisoned_;
};

// Saves variables (absent when unset or not text) and puts them back on destruction.
// A variable that cannot be restored fails the running check.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<const char*> names);
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory ".tmp" + 6 random letters or digits in the system temporary
// directory, created exclusively; removed with its contents on destruction, or by
// remove_folders_before_ending when the run is cut short. Failing to create it fails
// the check, at the line that creates it, with a message that names the folder it was to
// be made in.
class TempDir {
 public:
  TempDir(std::source_location where = std::source_location::current());
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A folder of a name that the check chooses itself (a few checks use names of their own in
// the system temporary directory): made known to the run before anything makes it, so that
// a run cut short removes it as it does a TempDir; removed with its contents on
// destruction. The check, or the code it calls, makes the folder.
class OwnedFolder {
 public:
  explicit OwnedFolder(std::filesystem::path path);
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  ~OwnedFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Checks that use a fixed name in the system temporary directory (their files are named by
// the design) would share it with self-test runs going on at the same time: such a check
// holds the lock of the temporary directory itself (flock on its own descriptor, so no
// lock file is made there or left behind) while it uses the name, and runs take turns.
// Each holds it for milliseconds, but many runs may be queued, so the wait is long (a
// minute) before the check fails at the line that called. The kernel lets go of the lock
// when a run dies, so a run that crashed holds up none after it.
platform::file_lock::Held lock_shared_names(std::source_location where = std::source_location::current());

// Which checks may share the current home directory at once. Checks that point the home
// variables (QEP_HOME, LOCALAPPDATA, USERPROFILE, HOME) elsewhere hold the home lock
// exclusively; checks that work in whatever home is current hold it shared. The runner
// holds it for the whole check, except for `scoped` checks, which hold it shared
// themselves (HomeHold) only around the steps that use the home, so that checks that
// change the home can run while they wait; with several workers the runner starts them
// before the others.
enum class HomeUse { none, shared, exclusive, scoped };

// Holds the process-wide home lock as the use says: exclusive, shared, or (none,
// scoped) not at all. A thread holds it at most once at a time.
class HomeHold {
 public:
  explicit HomeHold(HomeUse use);
  HomeHold(const HomeHold&) = delete;
  HomeHold& operator=(const HomeHold&) = delete;
  ~HomeHold();

 private:
  HomeUse held_;
};

// For a run that a signal is ending, once its checks have ended (or been given up on):
// no TempDir or OwnedFolder is made or removed by anyone else from now on; a removal that
// has begun is waited for (until `until`, the ending's one deadline); then every folder
// that still exists is removed, once, by this thread alone. Nothing is given back: the
// process ends next, and a thread that comes to make or remove a folder afterwards waits
// for that end.
void remove_folders_before_ending(std::chrono::steady_clock::time_point until);

// Records a failure found where throwing is not possible (a destructor during cleanup);
// the runner fails the current check with it. Outside the runner it is kept until taken.
void record_late_failure(std::string message);
std::optional<std::string> take_late_failure();

}  // namespace selftest
