/*
 * Replaces flock for the whole test program: while a RefusedFolderLocks guard lives, flock on a
 * folder's descriptor fails with the guard's errno and is counted, and every other call goes to
 * the next flock. on_each_remote_home runs a body under four such guards in turn.
 */
#include "refused_folder_locks.h"

#include <dlfcn.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

// 0 means refuse nothing; otherwise the errno that refused folder flocks set.
std::atomic<int> refusal{0};
std::atomic<int> refusals{0};

using Flock = int (*)(int, int);

// The flock that this program would call without the definition below: the C library's,
// or a sanitizer's that stands before it.
Flock next_flock() {
  // Looked up once, on the first call, and kept for every later call.
  static const auto next = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  return next;
}

}  // namespace

extern "C" int flock(int fd, int operation) noexcept {
  struct stat st {};
  // A descriptor that fstat cannot read is passed on, not refused.
  if (const int error = refusal.load(); error != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ++refusals;
    errno = error;
    return -1;
  }
  return next_flock()(fd, operation);
}

namespace testing_support {

RefusedFolderLocks::RefusedFolderLocks(int error) {
  // The count is reset before refusal starts, so refused() counts only this guard's refusals.
  refusals = 0;
  refusal = error;
}

RefusedFolderLocks::~RefusedFolderLocks() { refusal = 0; }

int RefusedFolderLocks::refused() { return refusals.load(); }

void on_each_remote_home(const std::filesystem::path& lock_file, const std::function<void()>& body) {
  for (const int error : {EBADF, ENOLCK}) {
    for (const bool lock_file_usable : {true, false}) {
      SCOPED_TRACE(std::string(error == EBADF ? "EBADF" : "ENOLCK") +
                   (lock_file_usable ? "" : ", a folder at the lock file's name"));
      std::filesystem::remove_all(lock_file);
      if (!lock_file_usable) std::filesystem::create_directory(lock_file);
      const RefusedFolderLocks remote(error);
      body();
      // With a usable lock file no folder flock should happen, so refused() must stay 0; with a
      // folder at its name it must be above 0.
      EXPECT_EQ(RefusedFolderLocks::refused() > 0, !lock_file_usable);
    }
  }
  std::filesystem::remove_all(lock_file);
}

}  // namespace testing_support
