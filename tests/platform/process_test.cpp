#include "platform/process.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "../support/child.h"

namespace {

namespace process = platform::process;

// The pid of a child that has ended and been reaped: it names no process any more.
pid_t reaped_child() {
  stress::Child child([] {});
  EXPECT_TRUE(child.exited_cleanly());
  return child.pid();
}

// Whether a pid names a process that exists is asked apart from whether it may be
// signalled: pid 1 exists, and so does a process that is not ours to signal.
TEST(ProcessIsGone, AsksWhetherAProcessExists) {
  const struct {
    const char* name;
    std::uint64_t pid;
    bool gone;
  } cases[] = {
      {"our own process", process::current_pid(), false},
      {"pid 1", 1, false},
      {"a reaped child", static_cast<std::uint64_t>(reaped_child()), true},
      {"pid 0 (a process group, no process)", 0, true},
      {"INT_MAX + 1", static_cast<std::uint64_t>(INT_MAX) + 1, true},
      {"4294967295 (-1 as a pid)", 4294967295u, true},
      {"the largest u64", UINT64_MAX, true},
  };
  for (const auto& c : cases) EXPECT_EQ(process::is_gone(c.pid), c.gone) << c.name;
}

// Seen by a user who may not signal them (kill says EPERM), pid 1 and our process exist.
TEST(ProcessIsGone, AProcessOfAnotherUserIsNotGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const auto parent = process::current_pid();
  stress::Child child([parent] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(stress::CHILD_FAILED);
    if (process::is_gone(1) || process::is_gone(parent)) ::_exit(stress::CHILD_FAILED);
  });
  EXPECT_TRUE(child.exited_cleanly());
}

}  // namespace
