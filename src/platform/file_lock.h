#pragma once
// The lock of a folder itself, for runs of one program that take turns at fixed names in a
// shared folder (the temporary one), where a lock file would be left behind.
#include <chrono>

#include "platform/fd.h"
#include "platform/fs.h"

namespace platform::file_lock {

// An exclusive lock, held until the object goes. The kernel drops it when the holder's
// process ends, however it ends, so a holder that crashed never blocks a later one.
class Held {
 public:
  Held(Held&&) noexcept = default;
  Held& operator=(Held&&) noexcept = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() = default;

 private:
  friend fs::Result<Held> lock_folder_itself(const fs::Path& dir, std::chrono::milliseconds wait);
  explicit Held(Fd folder) : folder_(std::move(folder)) {}

  Fd folder_;  // the locked folder
};

// Takes flock on the folder `dir`'s own descriptor, waiting up to `wait` (it is tried
// again every few milliseconds, so that no signal of the process's is used), and makes
// nothing in it. Fails with errc::resource_unavailable_try_again when it is still held
// at the end of the wait. Anyone who may read the folder can hold this lock, so it is not
// for the writers of a home.
fs::Result<Held> lock_folder_itself(const fs::Path& dir, std::chrono::milliseconds wait);

}  // namespace platform::file_lock
