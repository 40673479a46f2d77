#pragma once
// Exclusive locks between processes (and threads), and the one way kiv replaces a file
// whole: write a fresh sibling, sync it, then rename it over the file, under the lock of
// the folder that holds them.
#include <chrono>
#include <string_view>

#include "platform/fs.h"

namespace platform::file_lock {

using fs::Path;
template <class T>
using Result = fs::Result<T>;

// The longest wait for a lock. A holder that is stopped (Ctrl-Z) or hung keeps its lock
// for as long as it lives: a writer gives up after this long and fails as any failed
// write does.
inline constexpr std::chrono::milliseconds LOCK_WAIT{3000};

// An exclusive flock(2) lock, held until the object goes. The kernel drops it when the
// holder's process ends, however it ends, so a holder that crashed never blocks a later
// one.
class Held {
 public:
  Held(Held&& other) noexcept;
  Held& operator=(Held&&) = delete;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();
  // The locked descriptor: the folder's, for a folder lock.
  int descriptor() const { return fd_; }

 private:
  friend Result<Held> lock(const Path& path, std::chrono::milliseconds wait);
  friend Result<Held> lock_folder(const Path& dir, std::chrono::milliseconds wait);
  explicit Held(int fd) : fd_(fd) {}
  int fd_;
};

// Takes the exclusive lock on the lock file `path`, creating it (mode 0600) when it is
// missing; an existing file is neither truncated nor changed, and it stays in place for
// the next holder. Fails at once, without waiting, when the path cannot be opened or
// names anything but a regular file (a link, a FIFO, a device or a folder), and with
// errc::resource_unavailable_try_again when another holder keeps the lock for `wait`.
Result<Held> lock(const Path& path, std::chrono::milliseconds wait = LOCK_WAIT);

// Takes the exclusive lock on the folder `dir` itself (on its own descriptor): no file is
// made for it, so no entry that is put in the way can keep a writer out. Fails as `lock`
// does when the folder cannot be opened or another holder keeps it.
Result<Held> lock_folder(const Path& dir, std::chrono::milliseconds wait = LOCK_WAIT);

// The folder of `file` ("." when the path has none).
Path folder_of(const Path& file);

// The sibling that a new content of `file` is written to before it is renamed over it:
// the file's name with ".tmp" appended, in the same folder ("tovarik.json" gives
// "tovarik.json.tmp").
Path sibling_for(const Path& file);

// Writes `bytes` to a fresh `sibling` (whatever stood at its name, a link included, is
// removed first; the new file is created with mode 0600 and never through a link), syncs
// it, renames it over `target` and syncs the folder, all while holding the lock of the
// folder that holds both. Writers of one folder thus take turns, the rename always moves
// one writer's whole content, and a reader of `target` sees the old or the new file, also
// after a crash. A link at `target` is replaced, not followed. Returns the error of the
// step that failed (the lock, the sibling, the write, the rename); a failed write removes
// the sibling again, a failed rename leaves it. `sibling` must lie in `target`'s folder.
Result<void> replace_through_sibling(const Path& target, const Path& sibling, std::string_view bytes);

// The same with the bytes of the regular file `from`, copied in chunks of bounded size:
// a copy that fails part way (a full disk, a file size limit) leaves `target` as it was.
Result<void> copy_through_sibling(const Path& from, const Path& target, const Path& sibling);

}  // namespace platform::file_lock
