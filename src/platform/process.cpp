#include "platform/process.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

namespace platform::process {
namespace {

bool names_one_process(std::uint64_t pid) { return pid >= 1 && pid <= static_cast<std::uint64_t>(INT_MAX); }

bool in_safe_range(std::uint64_t pid) { return pid >= 2 && names_one_process(pid); }

}  // namespace

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool is_gone(std::uint64_t pid) {
  if (!names_one_process(pid)) return true;
  // Signal 0 only tests: it is sent to no process, pid 1 included.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return false;
  return errno != EPERM;
}

bool terminate(std::uint64_t pid) {
  if (!in_safe_range(pid) || pid == current_pid()) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

unsigned usable_processors() {
  // The set may be larger than the default cpu_set_t on machines with many processors:
  // grow it until the kernel takes it.
  for (std::size_t cpus = 1024; cpus <= (1u << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int got = ::sched_getaffinity(0, size, set);
    const int error = errno;
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return static_cast<unsigned>(std::max(count, 1));
    if (error != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform::process
