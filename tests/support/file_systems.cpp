/*
 * Replaces flock, fcntl, openat, linkat, renameat, renameat2 and unlinkat for this program and its
 * forked children. Each either refuses a call the way the emulated file system would or passes it
 * on to the next definition that dlsym finds. The state is held in process-wide globals: Emulated
 * sets the file system and resets the counters, BeforeNext arms a hook that fires once, and
 * StalledRemoval names an entry whose removal never returns. The counters live in shared anonymous
 * memory. That memory is created at the first seen() call, which Emulated's constructor makes, so
 * it exists before any writer process is forked and what that writer asks for is counted too.
 */
#include "file_systems.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "child.h"

namespace {

using testing_support::Call;
using testing_support::FileSystem;

// What the emulated file system is (-1: none is), and what it saw: counted in memory that
// the children forked meanwhile share, so that what a writer process asked for counts too.
std::atomic<int> emulated{-1};

// lock_calls counts each flock, and each fcntl lock command, made while a file system is emulated;
// refused counts each call that refuse() turned down.
struct Seen {
  std::atomic<int> lock_calls{0};
  std::atomic<int> refused{0};
};
static_assert(std::atomic<int>::is_always_lock_free);

// MAP_SHARED memory keeps one copy across fork, so an increment made in a child is read by the
// parent.
Seen& seen() {
  static Seen* const shared = [] {
    void* memory = ::mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    return new (memory) Seen();
  }();
  return *shared;
}

bool is(FileSystem file_system) { return emulated.load() == static_cast<int>(file_system); }
bool is_nfs() { return is(FileSystem::nfs) || is(FileSystem::nfs_without_locks); }

// Fails the way a system call does, with -1 and errno set, and counts the refusal.
int refuse(int error) {
  ++seen().refused;
  errno = error;
  return -1;
}

// The next hook: the kind of call it waits for (-1: none), and what it runs.
std::atomic<int> hooked{-1};
std::function<void()> hook;
std::atomic<bool> hook_ran{false};

// The name whose removal stalls (none: null), and where that is reported.
std::atomic<const std::string*> stalled_name{nullptr};
std::atomic<int> stall_report_fd{-1};

// The compare-exchange from this call's kind to -1 lets only the first matching call, on whatever
// thread, run the hook. Calls made inside the hook find -1 and pass. For example, an unlink hook
// stores 1: the first unlinkat swaps 1 for -1 and runs the hook, while a renameat expects 0 and
// leaves it armed.
void run_hook(Call call) {
  int expected = static_cast<int>(call);
  if (!hooked.compare_exchange_strong(expected, -1)) return;
  hook();
  hook_ran = true;
}

// The function this program would call without the definitions below: the C library's, or
// a sanitizer's that stands before it.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool is_lock_command(int cmd) {
  return cmd == F_GETLK || cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_GETLK || cmd == F_OFD_SETLK ||
         cmd == F_OFD_SETLKW;
}

}  // namespace

// Every flock is counted while emulating. A folder is refused with EBADF on both NFS kinds; any
// other descriptor is refused with ENOLCK only without a lock manager.
extern "C" int flock(int fd, int operation) noexcept {
  static const auto real = next<int (*)(int, int)>("flock");
  if (emulated.load() >= 0) {
    ++seen().lock_calls;
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (is(FileSystem::nfs_without_locks)) return refuse(folder ? EBADF : ENOLCK);
    if (is(FileSystem::nfs) && folder) return refuse(EBADF);
  }
  return real(fd, operation);
}

extern "C" int fcntl(int fd, int cmd, ...) {
  static const auto real = next<int (*)(int, int, ...)>("fcntl");
  // Every command takes one argument at most, an int or a pointer, passed alike.
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  // Commands that are not locks are neither counted nor refused.
  if (is_lock_command(cmd) && emulated.load() >= 0) {
    ++seen().lock_calls;
    if (is(FileSystem::nfs_without_locks)) return refuse(ENOLCK);
  }
  return real(fd, cmd, arg);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  // O_TMPFILE carries the O_DIRECTORY bit, so the whole mask is compared; a plain O_DIRECTORY open
  // does not match.
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  va_list args;
  va_start(args, flags);
  // A mode is passed only with O_CREAT or O_TMPFILE, so only then is it read; otherwise 0 is
  // forwarded.
  const mode_t mode = (flags & O_CREAT) != 0 || unnamed ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (unnamed && is_nfs()) return refuse(EOPNOTSUPP);
  return real(dir, path, flags, mode);
}

// The same calls under their 64-bit names, which are one function on this platform.
extern "C" int fcntl64(int fd, int cmd, ...) __attribute__((alias("fcntl")));
extern "C" int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (is(FileSystem::no_hard_links)) return refuse(EPERM);
  return real(from_dir, from, to_dir, to, flags);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  run_hook(Call::rename);
  return real(from_dir, from, to_dir, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) noexcept {
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  run_hook(Call::rename);
  // The hook runs before the check, so it fires even for a rename that is then refused. Any
  // nonzero flags, such as RENAME_NOREPLACE, fail on NFS, while plain renameat is never refused.
  if (flags != 0 && is_nfs()) return refuse(EINVAL);
  return real(from_dir, from, to_dir, to, flags);
}

extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
  static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
  run_hook(Call::unlink);
  // The path is compared exactly as the caller passed it, relative to `dir` or not.
  if (const std::string* name = stalled_name.load(); name != nullptr && std::string_view(path) == *name) {
    (void)stress::send_report(stall_report_fd.load(), "removal stalled");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return real(dir, path, flags);
}

namespace testing_support {

std::string name(FileSystem file_system) {
  switch (file_system) {
    case FileSystem::local: return "this machine's file system";
    case FileSystem::nfs_without_locks: return "NFS without a lock manager";
    case FileSystem::nfs: return "NFS";
    case FileSystem::no_hard_links: return "a file system without hard links";
  }
  return "?";
}

// The counters are reset before the file system is set, so no call can be counted against the
// previous run.
Emulated::Emulated(FileSystem file_system) {
  seen().lock_calls = 0;
  seen().refused = 0;
  emulated = static_cast<int>(file_system);
}

Emulated::~Emulated() { emulated = -1; }

int Emulated::lock_calls() { return seen().lock_calls.load(); }
int Emulated::refused() { return seen().refused.load(); }

void on_each_file_system(const std::function<void()>& body) {
  for (const auto file_system : ALL_FILE_SYSTEMS) {
    SCOPED_TRACE("on " + name(file_system));
    const Emulated emulated(file_system);
    body();
    // This applies on the local file system too, since a writer is expected never to lock.
    EXPECT_EQ(Emulated::lock_calls(), 0) << "a writer asked for a lock";
    if (file_system != FileSystem::local) {
      EXPECT_GT(Emulated::refused(), 0) << "nothing was refused";
    }
  }
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The hook is stored before `hooked` is armed, so a concurrent call can never find it armed with
// no function in place.
BeforeNext::BeforeNext(Call call, std::function<void()> run) {
  hook = std::move(run);
  hook_ran = false;
  hooked = static_cast<int>(call);
}

BeforeNext::~BeforeNext() {
  hooked = -1;
  hook = nullptr;
}

bool BeforeNext::ran() const { return hook_ran.load(); }

StalledRemoval::StalledRemoval(std::string name, int report_fd) {
  stall_report_fd = report_fd;
  stalled_name = new std::string(std::move(name));  // kept: a stalled thread may still read it
}

StalledRemoval::~StalledRemoval() { stalled_name = nullptr; }

}  // namespace testing_support
