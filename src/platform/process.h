#pragma once
// Processes. Two questions about a pid that comes from a file or a database, with
// different answers for the pids that name no ordinary process:
//   - May it be signalled? Only in 2..INT_MAX: 0 would signal our own process group, a
//     value above INT_MAX turns negative (4294967295 is -1: every process we may signal),
//     and 1 is init, or a container's first process.
//   - Is it gone? Pid 1 exists (a container's first process may well be a listener); 0
//     and the values above INT_MAX name no single process, and count as gone.
#include <cstdint>

namespace platform::process {

std::uint32_t current_pid();

// True when no process has this pid (kill with signal 0 finds none), and for the pids
// that name no single process. A process that exists but is not ours to signal is not
// gone.
bool is_gone(std::uint64_t pid);

// Ends the process at once (SIGKILL: unlike the Windows call, no exit code can be chosen).
// Refuses pids outside the safe range and our own process; returns whether a signal
// was sent.
bool terminate(std::uint64_t pid);

// How many processors this process may run on (its CPU affinity, which a container or
// taskset narrows), at least 1. When the affinity cannot be read, the machine's count.
unsigned usable_processors();

}  // namespace platform::process
