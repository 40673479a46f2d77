#pragma once
// Exclusive locks between processes (and threads), and the one way kiv replaces a file
// whole: write a fresh sibling, sync it, then rename it over the file, under the lock of
// the folder that holds them.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd.h"
#include "platform/fs.h"

namespace platform::file_lock {

using fs::Path;
template <class T>
using Result = fs::Result<T>;

// The longest wait for a lock. A holder that is stopped (Ctrl-Z) or hung keeps its lock
// for as long as it lives: a writer gives up after this long and fails as any failed
// write does.
inline constexpr std::chrono::milliseconds LOCK_WAIT{3000};

// The file in a folder on whose byte ranges the folder's writers take their turns. The
// first writer makes it (mode 0600) and it stays in place for the next ones. No write
// goes to a file of this name, and none removes it: it would split the writers in two.
inline constexpr char LOCK_FILE_NAME[] = ".kiv.lock";

// An exclusive lock, held until the object goes. The kernel drops it when the holder's
// process ends, however it ends, so a holder that crashed never blocks a later one.
class Held {
 public:
  Held(Held&&) noexcept = default;
  Held& operator=(Held&&) noexcept = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() = default;

  // The locked folder's descriptor, for a folder lock: what its holder reads, writes and
  // removes is named relative to it, so it all lies in the folder that is locked.
  int folder() const { return folder_.get(); }
  // Reads the file `name` of the locked folder as fs::read_text reads a path.
  Result<std::string> read_text(const Path& name, std::size_t max_size) const;
  // Removes the file `name` from the locked folder.
  Result<void> remove(const Path& name) const;
  // Lets the next holder in now; the folder stays open for steps that need no turn.
  void let_go();

 private:
  friend Result<Held> lock_folder(Fd folder, std::chrono::milliseconds wait);
  friend Result<Held> lock_folder_itself(const Path& dir, std::chrono::milliseconds wait);
  Held(Fd folder, Fd lock) : folder_(std::move(folder)), lock_(std::move(lock)) {}

  Fd folder_;  // the locked folder
  Fd lock_;    // the lock file whose range carries the lock; none when the folder's own does
};

// Takes the lock of the writers of the folder `dir`. They take turns in the order they
// came, so that a wait follows the queue ahead, through byte ranges of the folder's lock
// file: a regular file of ours that no other user may open, opened for writing, which
// every file system kiv's home may live on can lock (NFS too, which locks ranges of files
// open for writing only). Where something else stands at its name (a folder, a link, a
// FIFO, a file of another user or one that others may open) or the file system keeps no
// such locks, the folder's own flock stands in; where the folder cannot be locked either,
// the writers go on unlocked, as they would without any lock, rather than not at all.
// Fails when the folder cannot be opened, and with errc::resource_unavailable_try_again
// when the writers ahead keep the lock for `wait`.
Result<Held> lock_folder(const Path& dir, std::chrono::milliseconds wait = LOCK_WAIT);
// The same for a folder that is open already.
Result<Held> lock_folder(Fd folder, std::chrono::milliseconds wait = LOCK_WAIT);

// Takes flock on the folder `dir`'s own descriptor, waiting up to `wait`, and makes nothing
// in it. Anyone who may read the folder can hold this lock, so it is not for the writers
// of a home: it serves runs of one program that take turns at fixed names in a shared
// folder (the temporary one), where a lock file would be left behind.
Result<Held> lock_folder_itself(const Path& dir, std::chrono::milliseconds wait);

// The folder of `file` ("." when the path has none).
Path folder_of(const Path& file);

// The sibling that a new content of `file` is written to before it is renamed over it:
// the file's name with ".tmp" appended, in the same folder ("tovarik.json" gives
// "tovarik.json.tmp").
Path sibling_for(const Path& file);

// Replaces `target` by `bytes`: they are written to a fresh `sibling` (whatever stood at
// its name, a link included, is removed first; the new file has mode 0600, or the
// permission bits of a regular file that it replaces, and is never written through a
// link), which is synced and renamed over `target` under the lock of the folder that
// holds both; the folder is synced last. Writers of one folder thus take turns, the
// rename always moves one writer's whole content, and a reader of `target` sees the old
// or the new file, also after a crash. Where the file system can hold a file without a
// name, the bytes are written and synced before the turn is taken, so that a turn lasts a
// few changes of names. A link at `target` is replaced, not followed. Returns the error
// of the step that failed (the lock, the sibling, the write, the rename); a failed write
// leaves no sibling, a failed rename leaves it. `sibling` must lie in `target`'s folder,
// and neither may be the lock file.
Result<void> replace_through_sibling(const Path& target, const Path& sibling, std::string_view bytes);

// Copies the regular file `from` over `target` as replace_through_sibling writes (in
// chunks of bounded size: a copy that fails part way leaves `target` as it was), then
// empties `from`, which stays in place with a length of 0. `from` is opened once,
// following a link as any reader does, and the copy and the emptying both go through that
// descriptor, so they concern one file whatever its name comes to name meanwhile. A
// `from` that can be read but not written is copied and not emptied (that failure is
// returned). A `target` or `sibling` that is `from` itself is refused with
// errc::invalid_argument before anything in the folder changes: the copy would take its
// place.
Result<void> copy_then_empty(const Path& from, const Path& target, const Path& sibling);

}  // namespace platform::file_lock
