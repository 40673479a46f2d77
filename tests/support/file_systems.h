#pragma once
// Homes on file systems that this machine does not have, as far as a writer can tell, a
// hook into the next rename or unlink of the program, and a removal that stalls. While an
// Emulated lives, the calls that such a file system refuses fail in this test program (and
// in the children it forks) as they fail there; every other call is the system's own. The
// program defines those calls itself for this (file_systems.cpp), ahead of the C library's,
// so the code under test is the code as built.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

enum class FileSystem {
  // This machine's, as it is.
  local,
  // NFS without a lock manager: flock on a folder fails with EBADF (the client carries
  // flock out as a byte-range lock, which a folder's descriptor cannot take), every other
  // flock and every byte-range lock with ENOLCK; no file without a name (O_TMPFILE:
  // EOPNOTSUPP); no rename that refuses to replace (RENAME_NOREPLACE: EINVAL).
  nfs_without_locks,
  // NFS with its lock manager: byte-range locks are the server's, but flock on a folder
  // still fails with EBADF; otherwise as NFS without one (no O_TMPFILE, no
  // RENAME_NOREPLACE). Not among ALL_FILE_SYSTEMS: the writers take no lock, so to them it
  // is NFS without a lock manager.
  nfs,
  // Files without a name, but no hard links to them or to anything (linkat: EPERM), as a
  // security policy or a file system without hard links has it.
  no_hard_links,
};

inline constexpr FileSystem ALL_FILE_SYSTEMS[] = {FileSystem::local, FileSystem::nfs_without_locks,
                                                  FileSystem::no_hard_links};

std::string name(FileSystem file_system);

class Emulated {
 public:
  explicit Emulated(FileSystem file_system);
  Emulated(const Emulated&) = delete;
  Emulated& operator=(const Emulated&) = delete;
  ~Emulated();
  // How many lock calls (flock, byte-range locks) were made while an Emulated lived, and
  // how many other calls it refused.
  static int lock_calls();
  static int refused();
};

// Runs `body` on each file system, each named in the failures within it, and fails a
// case in which any lock was asked for, or in which the emulated file system refused
// nothing (the case would not have been what it says).
void on_each_file_system(const std::function<void()>& body);

// The names in the folder `dir`, sorted: what a write or a load left beside its target.
std::vector<std::string> names_in(const std::filesystem::path& dir);

enum class Call { rename, unlink };

// Runs `hook` once, on the thread that makes it, just before the next call of that kind
// (renameat or renameat2; unlinkat) is made; the hook's own calls are not hooked.
class BeforeNext {
 public:
  BeforeNext(Call call, std::function<void()> hook);
  BeforeNext(const BeforeNext&) = delete;
  BeforeNext& operator=(const BeforeNext&) = delete;
  ~BeforeNext();
  // Whether the hook ran.
  bool ran() const;
};

// A removal that stalls, as one on a hung network file system would. While a
// StalledRemoval lives, removing an entry of the given name (by unlinkat, through which
// folders are emptied) first reports on `report_fd` and then waits for ever. For child
// processes only: the thread that stalls never comes back.
class StalledRemoval {
 public:
  StalledRemoval(std::string name, int report_fd);
  StalledRemoval(const StalledRemoval&) = delete;
  StalledRemoval& operator=(const StalledRemoval&) = delete;
  ~StalledRemoval();
};

}  // namespace testing_support
