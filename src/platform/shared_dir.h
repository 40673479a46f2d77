#pragma once
// Entries of our own in a folder that other users may write (the temporary folder, say):
// made exclusively, never through a link, held by descriptor, and removed only while their
// name still names what was made. And the turns that the processes of one user take at
// such names, on a lock file that only that user can hold.
//
// In a folder that others may write, whatever stands at a name may be theirs, or a link of
// theirs that leads into a folder of ours. Nothing here follows a link at a name, writes
// into or removes an entry that it did not make, or reads one back by its name.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/fs.h"

namespace platform::shared_dir {

using fs::Path;
template <class T>
using Result = fs::Result<T>;

// The user this process runs as (its effective user id).
unsigned current_uid();

// What stands at a path itself, a link not followed.
struct Found {
  fs::Kind kind;
  unsigned uid;  // its owner
};
// Nothing when no entry stands there.
Result<std::optional<Found>> look(const Path& path);

// Removes what stands at `path` without following any link: a link itself, a file, or a
// folder with all that it holds. Nothing standing there is no error.
Result<void> remove_entry(const Path& path);

// A folder or a file that this process made, held open. The entry is the one made whatever
// its name comes to name: its descriptor leads to it, and its name is used only while it
// still names it.
class Entry {
 public:
  // Makes the folder `path` (mode 0700), or the file (mode 0600, open for reading and
  // writing), exclusively: fails with errc::file_exists when anything stands at the name,
  // a link that leads nowhere included, so that nothing is ever made through a link.
  static Result<Entry> make_dir(const Path& path);
  static Result<Entry> make_file(const Path& path);

  Entry(Entry&&) noexcept = default;
  Entry& operator=(Entry&&) noexcept = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() = default;

  const Path& path() const { return path_; }
  // A path that leads to the entry through its descriptor ("/proc/self/fd/N"), for code
  // that takes a path: it reaches the entry made, whatever stands at its name meanwhile.
  Path through_descriptor() const;
  // Whether the entry's name still names it.
  bool still_named() const;
  // Removes the entry (a folder with all that it holds, no link followed) when its name
  // still names it; a name that names something else now is left alone. An entry already
  // gone is no error.
  Result<void> remove() const;

  // For a file entry: its content becomes `bytes`.
  Result<void> write(std::string_view bytes) const;
  // For a folder entry, the file `name` in it, never through a link: whether anything
  // stands there, a new file with `bytes` (fails when the name is taken), and its bytes.
  bool has(const std::string& name) const;
  Result<void> write_new(const std::string& name, std::string_view bytes) const;
  Result<std::string> read(const std::string& name, std::size_t max_size = fs::DEFAULT_READ_LIMIT) const;

 private:
  Entry(Fd folder, Fd self, Path path, std::string name, std::uint64_t dev, std::uint64_t ino, bool is_dir)
      : folder_(std::move(folder)),
        self_(std::move(self)),
        path_(std::move(path)),
        name_(std::move(name)),
        dev_(dev),
        ino_(ino),
        is_dir_(is_dir) {}
  static Result<Entry> make(const Path& path, bool dir);

  Fd folder_;  // the folder that holds it
  Fd self_;    // the entry itself
  Path path_;
  std::string name_;
  std::uint64_t dev_ = 0, ino_ = 0;
  bool is_dir_ = false;
};

// The turn of one holder among the processes (and threads) of this user that take turns at
// `lock_file`: a file of that user's own, made there by the first of them (mode 0600) and
// removed by the holder before it lets go, so that nothing is left. The turn is a byte
// range lock of the file's open description (which NFS carries, and which the kernel
// drops when its holder dies), tried again until `wait` has passed. No timer, no signal:
// nothing process-wide changes. Fails with errc::resource_unavailable_try_again when the
// turn did not come within `wait`, with errc::permission_denied when what stands at the
// name is no regular file of this user's that only they may open (another user's entry, a
// link, a folder); such an entry is neither opened nor changed.
class Turn {
 public:
  Turn(Turn&& other) noexcept = default;
  Turn& operator=(Turn&&) = delete;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  // Removes the lock file, when its name still names it, and lets the next holder in.
  ~Turn();

 private:
  friend Result<Turn> take_turn(const Path& lock_file, std::chrono::milliseconds wait);
  Turn(Fd folder, Fd lock, std::string name)
      : folder_(std::move(folder)), lock_(std::move(lock)), name_(name) {}
  void let_go();

  Fd folder_;
  Fd lock_;
  std::string name_;
};

Result<Turn> take_turn(const Path& lock_file, std::chrono::milliseconds wait);

}  // namespace platform::shared_dir
