#pragma once
// Processes. A pid that comes from a file or a database is only ever handed to kill()
// when it lies in 2..INT_MAX: 0 would signal our own process group, a value above INT_MAX
// turns negative (4294967295 is -1: every process we may signal), and 1 is init. Any
// other pid counts as a process that cannot be opened.
#include <cstdint>

namespace platform::process {

std::uint32_t current_pid();

// True when a pid in the safe range names a process that exists (ours to signal or not).
bool can_open(std::uint64_t pid);

// Ends the process at once (SIGKILL: unlike the Windows call, no exit code can be chosen).
// Refuses pids outside the safe range and our own process; returns whether a signal
// was sent.
bool terminate(std::uint64_t pid);

// How many processors this process may run on (its CPU affinity, which a container or
// taskset narrows), at least 1. When the affinity cannot be read, the machine's count.
unsigned usable_processors();

}  // namespace platform::process
