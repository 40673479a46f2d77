#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform::process {
namespace {

bool in_safe_range(std::uint64_t pid) { return pid >= 2 && pid <= static_cast<std::uint64_t>(INT_MAX); }

}  // namespace

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool can_open(std::uint64_t pid) {
  if (!in_safe_range(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

bool terminate(std::uint64_t pid) {
  if (!in_safe_range(pid) || pid == current_pid()) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

}  // namespace platform::process
