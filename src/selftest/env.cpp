#include "selftest/env.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>

#include "platform/env.h"
#include "platform/fs.h"
#include "selftest/check.h"

namespace selftest {
namespace {
thread_local std::optional<std::string> late_failure;

std::shared_mutex& home_lock() {
  static std::shared_mutex m;
  return m;
}

// Every TempDir and OwnedFolder that exists, so that a run ended by a signal can remove
// them. Each folder is removed once, by one thread: the one that takes it out of the set,
// under the lock. Once the run is ending, only the ending takes folders out, and none
// comes in: a folder is made under the lock, so none is made unseen.
struct LiveFolders {
  std::mutex mutex;
  std::condition_variable removed;  // a removal that had begun has ended
  std::set<const platform::shared_dir::Entry*> folders;
  std::size_t removing = 0;  // taken out of the set, still being removed
  bool ending = false;
};

LiveFolders& live_folders() {
  static LiveFolders live;
  return live;
}

// For a thread that comes to make or remove a folder once the run is ending: the ending
// removes what there is, and the process ends next.
[[noreturn]] void wait_for_the_end(std::unique_lock<std::mutex>& lock) {
  for (;;) live_folders().removed.wait(lock);
}

// Removes a live folder unless another thread has taken it already.
void remove_live(const platform::shared_dir::Entry& folder) {
  auto& live = live_folders();
  {
    std::unique_lock lock(live.mutex);
    if (live.ending) wait_for_the_end(lock);
    if (live.folders.erase(&folder) == 0) return;
    ++live.removing;
  }
  (void)folder.remove();
  {
    std::lock_guard lock(live.mutex);
    --live.removing;
  }
  live.removed.notify_all();
}

namespace shared = platform::shared_dir;

std::string another_users(const std::filesystem::path& path, unsigned uid) {
  return "an entry of another user (uid " + std::to_string(uid) + ") stands at " + path.string() +
         "; it is left as it is";
}

// Makes the entry of a fixed name: exclusively, and where this user's own entry stands
// (one left by an earlier run), after removing that one without following a link. An
// entry of another user fails the check.
shared::Entry make_fixed(const std::filesystem::path& path, bool dir, std::source_location where) {
  auto make = [&] { return dir ? shared::Entry::make_dir(path) : shared::Entry::make_file(path); };
  auto made = make();
  for (int attempt = 0; !made && made.error() == std::errc::file_exists && attempt < 3; ++attempt) {
    if (own_entry_at(path, where)) (void)shared::remove_entry(path);
    made = make();
  }
  if (!made) fail("create " + path.string() + ": " + made.error().message(), where);
  return std::move(*made);
}
}  // namespace

HomeHold::HomeHold(HomeUse use) : held_(use) {
  if (held_ == HomeUse::exclusive) home_lock().lock();
  if (held_ == HomeUse::shared) home_lock().lock_shared();
}

HomeHold::~HomeHold() {
  if (held_ == HomeUse::exclusive) home_lock().unlock();
  if (held_ == HomeUse::shared) home_lock().unlock_shared();
}

void record_late_failure(std::string message) {
  if (late_failure) {
    *late_failure += "\n" + message;
  } else {
    late_failure = std::move(message);
  }
}

std::optional<std::string> take_late_failure() { return std::exchange(late_failure, std::nullopt); }

EnvLockHold::EnvLockHold(EnvLock& lock) : lock_(lock), exceptions_at_start_(std::uncaught_exceptions()) {
  lock_.mutex.lock();
  was_poisoned_ = lock_.poisoned.exchange(false);
}

EnvLockHold::~EnvLockHold() {
  if (std::uncaught_exceptions() > exceptions_at_start_ || late_failure) lock_.poisoned = true;
  lock_.mutex.unlock();
}

EnvGuard::EnvGuard(std::initializer_list<const char*> names) {
  for (const char* name : names) saved_.emplace_back(name, platform::env::get(name));
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    auto restored = value ? platform::env::set(name, *value) : platform::env::remove(name);
    if (!restored) record_late_failure("failed to restore " + name + ": " + restored.error().message());
  }
}

TempDir::TempDir(std::source_location where) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
  const auto base = platform::fs::temp_dir();
  auto& live = live_folders();
  std::unique_lock lock(live.mutex);
  if (live.ending) wait_for_the_end(lock);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += alphabet[pick(rng)];
    auto made = shared::Entry::make_dir(base / name);
    if (made) {
      folder_.emplace(std::move(*made));
      live.folders.insert(&*folder_);
      return;
    }
    if (made.error() != std::errc::file_exists)
      fail("failed to create temporary directory in " + base.string() + ": " + made.error().message(), where);
  }
  fail("failed to create temporary directory in " + base.string() + ": no free name", where);
}

TempDir::~TempDir() { remove_live(*folder_); }

OwnedFolder::OwnedFolder(std::filesystem::path path, std::source_location where) {
  auto& live = live_folders();
  std::unique_lock lock(live.mutex);
  if (live.ending) wait_for_the_end(lock);
  folder_.emplace(make_fixed(path, true, where));
  live.folders.insert(&*folder_);
}

OwnedFolder::~OwnedFolder() { remove_live(*folder_); }

OwnedFile::OwnedFile(std::filesystem::path path, std::source_location where)
    : file_(make_fixed(path, false, where)) {}

std::optional<shared::Found> own_entry_at(const std::filesystem::path& path, std::source_location where) {
  const auto found = shared::look(path);
  if (!found) fail("look at " + path.string() + ": " + found.error().message(), where);
  if (*found && (*found)->uid != shared::current_uid()) fail(another_users(path, (*found)->uid), where);
  return *found;
}

shared::Turn lock_shared_names(std::source_location where) {
  constexpr std::chrono::minutes wait{1};
  const auto lock_file =
      platform::fs::temp_dir() / (".kiv-selftest-" + std::to_string(shared::current_uid()) + ".lock");
  auto turn = shared::take_turn(lock_file, wait);
  if (!turn) {
    if (turn.error() == std::errc::permission_denied) (void)own_entry_at(lock_file, where);
    fail("take the turn at the shared names through " + lock_file.string() + ": " + turn.error().message(),
         where);
  }
  return std::move(*turn);
}

void remove_folders_before_ending(std::chrono::steady_clock::time_point until) {
  auto& live = live_folders();
  std::unique_lock lock(live.mutex);
  live.ending = true;
  (void)live.removed.wait_until(lock, until, [&live] { return live.removing == 0; });
  for (const auto* folder : live.folders) (void)folder->remove();
  // Held until the process ends: nothing may make or remove a folder after this.
  (void)lock.release();
}

}  // namespace selftest
