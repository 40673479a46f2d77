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

#include "platform/shared_dir.h"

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
// remove_folders_before_ending when the run is cut short (in either case only while its
// name still names the folder made). Failing to create it fails the check, at the line
// that creates it, with a message that names the folder it was to be made in.
class TempDir {
 public:
  TempDir(std::source_location where = std::source_location::current());
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return folder_->path(); }

 private:
  std::optional<platform::shared_dir::Entry> folder_;
};

// A folder of a name that the check chooses itself (a few checks use names of their own in
// the system temporary directory, which other users may write). It is made here,
// exclusively and never through a link, and made known to the run, so that a run cut
// short removes it as it does a TempDir; removed with its contents on destruction, only
// while its name still names the folder made. What stands at the name already: an entry
// of another user fails the check with a message that names it, and is left as it is; one
// of this user's (left by an earlier run) is removed, a link itself and not what it leads
// to, and the folder made afresh. The check reads back through the folder made.
class OwnedFolder {
 public:
  explicit OwnedFolder(std::filesystem::path path,
                       std::source_location where = std::source_location::current());
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  ~OwnedFolder();
  const std::filesystem::path& path() const { return folder_->path(); }
  // The file `name` in the folder made, never through a link.
  bool has(const std::string& name) const { return folder_->has(name); }
  platform::fs::Result<void> write_new(const std::string& name, std::string_view bytes) const {
    return folder_->write_new(name, bytes);
  }
  platform::fs::Result<std::string> read(const std::string& name) const { return folder_->read(name); }

 private:
  std::optional<platform::shared_dir::Entry> folder_;
};

// A file of a name that the check chooses itself, made as an OwnedFolder is (the same
// rules for what stands at the name), open for reading and writing. It stays when the
// check ends, so that a failed check leaves it for a look; remove() takes it away, only
// while its name still names the file made.
class OwnedFile {
 public:
  explicit OwnedFile(std::filesystem::path path,
                     std::source_location where = std::source_location::current());
  const std::filesystem::path& path() const { return file_.path(); }
  platform::fs::Result<void> write(std::string_view bytes) const { return file_.write(bytes); }
  // A path that reaches the file made through its descriptor, whatever stands at its name.
  std::filesystem::path through_descriptor() const { return file_.through_descriptor(); }
  void remove() const { (void)file_.remove(); }

 private:
  platform::shared_dir::Entry file_;
};

// What stands at `path` itself (a link is not followed), when it is this user's: nothing,
// or the entry. An entry of another user there fails the check with a message that names
// it, and is left untouched; so does a path that cannot be looked at.
std::optional<platform::shared_dir::Found> own_entry_at(
    const std::filesystem::path& path, std::source_location where = std::source_location::current());

// Checks that use a fixed name in the system temporary directory (their files are named by
// the design) would share it with self-test runs of the same user going on at the same
// time: such a check holds this turn while it uses the name, and runs take turns. The turn
// is taken on ".kiv-selftest-<uid>.lock" in the temporary directory, a file of this user's
// own that no other user can hold or open, made by the first run and removed by each holder
// as it lets go, so nothing is left; runs of other users take turns on their own file and
// never wait on ours. Each holds it for milliseconds, but many runs may be queued, so the
// wait is long (a minute) before the check fails at the line that called. The kernel lets
// go of the turn when a run dies, so a run that crashed holds up none after it. An entry
// of another user at the lock file's name fails the check with a message that names it.
platform::shared_dir::Turn lock_shared_names(std::source_location where = std::source_location::current());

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
