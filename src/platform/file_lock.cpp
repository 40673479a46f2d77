/*
 * Opens the folder read-only as a directory and polls a non-blocking exclusive flock on that
 * descriptor, sleeping between tries, until it is taken or the wait has run out; the descriptor
 * then moves into the Held that keeps the lock.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace platform::file_lock {

fs::Result<Held> lock_folder_itself(const fs::Path& dir, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return std::unexpected(last_error());
  const auto until = Clock::now() + wait;
  // Each holder keeps it for milliseconds: pauses from one to ten of them follow it closely.
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) == 0) return Held(std::move(folder));
    // EINTR is retried as contention is; any other errno ends the wait at once with that error.
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(last_error());
    if (Clock::now() >= until)
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4 and 8 ms, then 10 ms each.
    pause = std::min(pause * 2, std::chrono::milliseconds{10});
  }
}

}  // namespace platform::file_lock
