#pragma once
// Exclusive locks between processes (and threads) on a lock file, and the one way kiv
// replaces a file whole: write a sibling, then rename it over the file, under such a lock.
#include <string_view>

#include "platform/fs.h"

namespace platform::file_lock {

using fs::Path;
template <class T>
using Result = fs::Result<T>;

// An exclusive flock(2) lock, held until the object goes. The kernel drops it when the
// holder's process ends, however it ends, so a holder that crashed never blocks a later
// one; the lock file itself blocks nobody, and it stays in place for the next holder.
class Held {
 public:
  Held(Held&& other) noexcept;
  Held& operator=(Held&&) = delete;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

 private:
  friend Result<Held> lock(const Path& path);
  explicit Held(int fd) : fd_(fd) {}
  int fd_;
};

// Waits for the exclusive lock on `path`, creating the file (mode 0600) when it is
// missing; an existing file is neither truncated nor changed. Fails at once, without
// waiting, when the path cannot be opened or names anything but a regular file (a link,
// a FIFO, a device or a folder).
Result<Held> lock(const Path& path);

// The lock file that replace_through_sibling takes for `sibling`: the sibling's name with
// its last extension replaced by ".lock" ("tovarik.json.tmp" gives "tovarik.json.lock").
Path lock_path_for(const Path& sibling);

// Writes `bytes` to `sibling` (created or truncated) and renames it over `target`, both
// while holding the lock of lock_path_for(sibling). Writers that share a sibling thus
// never mix their bytes in it, and the rename always moves one writer's whole content:
// a reader of `target` sees the old or the new file. Returns the error of the step that
// failed (taking the lock, the write, the rename); a failed rename leaves the sibling.
Result<void> replace_through_sibling(const Path& target, const Path& sibling, std::string_view bytes);

}  // namespace platform::file_lock
