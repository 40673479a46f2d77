#pragma once
// What a user, a crashed process or a stray tool can leave where kiv expects a file of its
// own: a FIFO (opening it waits for a peer that never comes), a link to /dev/zero (bytes
// without end) and a sparse regular file far longer than any real one. `run_guarded` runs
// a reader against them in a child process under a hang guard and a memory bound, so that
// a reader that blocks or keeps allocating fails its test instead of stopping the suite.
// `become` turns a child into a process of another user; `foreign_holder` leaves a
// process of another user that has put entries of its own in a folder and holds every
// lock it can take there.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "child.h"

namespace hostile {

enum class Kind { fifo, zero_link, oversized };
inline constexpr Kind ALL[] = {Kind::fifo, Kind::zero_link, Kind::oversized};

// Longer than the bound of every kind of home file, and than the memory bound below.
inline constexpr std::uintmax_t OVERSIZED_BYTES = 300u << 20;

inline const char* name(Kind kind) {
  switch (kind) {
    case Kind::fifo: return "FIFO";
    case Kind::zero_link: return "link to /dev/zero";
    case Kind::oversized: return "300 MiB file";
  }
  return "?";
}

// Puts a file of the given kind at `path`, replacing what is there.
inline void plant(Kind kind, const std::filesystem::path& path) {
  std::filesystem::remove(path);
  switch (kind) {
    case Kind::fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
      return;
    case Kind::zero_link: std::filesystem::create_symlink("/dev/zero", path); return;
    case Kind::oversized:
      std::ofstream(path).put(' ');
      std::filesystem::resize_file(path, OVERSIZED_BYTES);
      return;
  }
}

// What a body may take before it counts as hung or as having blown up. The time is a guard
// against a hang, which lasts for ever: far beyond what a step takes on a loaded machine,
// in a sanitizer build too.
struct Guard {
  std::chrono::seconds time{30};
  std::uintmax_t memory = 256u << 20;  // growth of the address space
};

// Runs `body` in a child process that is killed after the guard's time and may grow its
// address space by the guard's memory only. Returns "ok" when the body returned true,
// else what happened: "hung", "failed", "threw or ran out of memory", or the wait status.
inline std::string run_guarded(const std::function<bool()>& body, Guard guard = {}) {
  stress::Child child([&] {
    std::ifstream statm("/proc/self/statm");
    std::uintmax_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE)) + guard.memory;
    const rlimit bound{limit, limit};
    ::setrlimit(RLIMIT_AS, &bound);
    ::alarm(static_cast<unsigned>(guard.time.count()));
    if (!body()) ::_exit(stress::CHILD_FAILED);
  });
  const int status = child.wait();
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "hung";
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "ok";
    if (WEXITSTATUS(status) == stress::CHILD_FAILED) return "failed";
    if (WEXITSTATUS(status) == stress::CHILD_THREW) return "threw or ran out of memory";
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  return "wait status " + std::to_string(status);
}

// Opens the FIFO for writing once a reader has opened it (within a few seconds), writes
// `text` and closes it; gives up quietly when no reader comes.
inline void write_to_fifo_reader(const std::filesystem::path& fifo, std::string_view text) {
  for (int tries = 0; tries < 500; ++tries) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      (void)stress::write_bytes(fd, text);
      ::close(fd);
      return;
    }
    if (errno != ENXIO) return;
    ::usleep(10'000);
  }
}

// The user that other users' processes run as: nobody.
inline constexpr uid_t OTHER_USER = 65534;

// Makes this process (a child of the test) one of the user `uid`, with that group and no
// others, as a process that the user started: its /proc entries are its own, and should
// the test program stop short it goes with it. Whether that worked; needs root.
inline bool become(uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
    return false;
  // A change of user makes the process undumpable, which gives /proc/self to root, and
  // clears the parent-death signal: both are set again.
  return ::prctl(PR_SET_DUMPABLE, 1) == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
}

struct ForeignHolder {
  stress::Child child;
  int locks;  // how many locks it took
};

// A child process that becomes OTHER_USER, runs `plant` (which puts that user's entries in
// the folder `dir`) and takes every lock it can there: the folder's own flock, and on
// every entry that it may open, flock and a read lock on the whole file (the two that need
// no more than read access), then waits to be killed. Returns nothing (and the test has
// failed) when the child could not become that user, plant or report; needs root.
inline std::optional<ForeignHolder> foreign_holder(
    const std::filesystem::path& dir, const std::function<bool()>& plant = [] { return true; }) {
  stress::Pipe pipe;
  stress::Child child([&] {
    pipe.close_read();
    if (!become(OTHER_USER) || !plant()) ::_exit(stress::CHILD_FAILED);
    int locks = 0;
    const auto take = [&](int fd) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ++locks;
      struct flock whole {};
      whole.l_type = F_RDLCK;
      whole.l_whence = SEEK_SET;
      if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) ++locks;
    };
    take(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
      take(::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (!stress::send_report(pipe.write_end(), std::to_string(locks))) ::_exit(stress::CHILD_FAILED);
    for (;;) ::pause();
  });
  pipe.close_write();
  const auto report = stress::next_report(pipe.read_end());
  if (!report) return std::nullopt;
  return ForeignHolder{std::move(child), std::stoi(*report)};
}

}  // namespace hostile
