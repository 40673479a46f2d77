#include "selftest/env.h"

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

std::shared_timed_mutex& home_lock() {
  static std::shared_timed_mutex m;
  return m;
}

// Every TempDir that exists, so that a run ended by a signal can remove them. A folder is
// made and entered under the lock, so none is made unseen once the run is ending.
struct LiveTempDirs {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

LiveTempDirs& live_temp_dirs() {
  static LiveTempDirs live;
  return live;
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
  auto& live = live_temp_dirs();
  std::lock_guard lock(live.mutex);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += alphabet[pick(rng)];
    auto candidate = base / name;
    auto made = platform::fs::create_dir(candidate);
    if (made) {
      path_ = std::move(candidate);
      live.paths.insert(path_);
      return;
    }
    if (made.error() != std::errc::file_exists)
      fail("failed to create temporary directory in " + base.string() + ": " + made.error().message(), where);
  }
  fail("failed to create temporary directory in " + base.string() + ": no free name", where);
}

TempDir::~TempDir() {
  (void)platform::fs::remove_all(path_);
  auto& live = live_temp_dirs();
  std::lock_guard lock(live.mutex);
  live.paths.erase(path_);
}

platform::file_lock::Held lock_shared_name(std::string_view lock_name, std::source_location where) {
  constexpr std::chrono::minutes wait{1};
  auto held = platform::file_lock::lock(platform::fs::temp_dir() / lock_name, wait);
  if (!held) fail("lock " + std::string(lock_name) + ": " + held.error().message(), where);
  return std::move(*held);
}

void remove_temp_dirs_before_ending(std::chrono::milliseconds home_wait) {
  // Taken for good: the process is about to end, and nothing may use the home or make a
  // folder after this.
  (void)home_lock().try_lock_for(home_wait);
  auto& live = live_temp_dirs();
  live.mutex.lock();
  for (const auto& path : live.paths) (void)platform::fs::remove_all(path);
}

}  // namespace selftest
