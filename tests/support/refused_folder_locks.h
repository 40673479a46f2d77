#pragma once
// A home on NFS or another remote file system, as far as locks go. The Linux NFS client
// carries flock out as a byte-range lock, which needs a descriptor open for writing, and a
// folder cannot be opened so: flock on a folder's descriptor fails there (EBADF; other
// remote file systems say ENOLCK or EOPNOTSUPP). While a RefusedFolderLocks lives, flock
// on a folder's descriptor in this test program fails with the errno it was given; every
// other flock is the system's own. The program defines flock itself for this
// (refused_folder_locks.cpp), ahead of the C library's, so the code under test is the
// code as built.
#include <filesystem>
#include <functional>

namespace testing_support {

class RefusedFolderLocks {
 public:
  explicit RefusedFolderLocks(int error);
  RefusedFolderLocks(const RefusedFolderLocks&) = delete;
  RefusedFolderLocks& operator=(const RefusedFolderLocks&) = delete;
  ~RefusedFolderLocks();
  // How many flock calls on a folder were refused.
  static int refused();
};

// Runs `body` on each home of that kind: refusing with EBADF and with ENOLCK, each with the
// folder's lock file `lock_file` free to use and with a folder at its name (where the
// writers fall back to the folder's own lock, refused as well). Each case is named in the
// failures within it, and fails unless flock on a folder was refused just where the lock
// file could not serve.
void on_each_remote_home(const std::filesystem::path& lock_file, const std::function<void()>& body);

}  // namespace testing_support
