#include "platform/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/fd.h"

namespace platform::replace {
namespace {

// How often a name of one's own is drawn again when it is taken: with eight random letters
// or digits, only an entry planted at exactly that name takes one, so a few tries do.
constexpr int NAME_TRIES = 100;

IoError failed(const std::string& step, std::error_code code) { return {code, step + ": " + code.message()}; }
IoError failed(const std::string& step) { return failed(step, last_error()); }
IoError failed(const std::string& step, std::errc code) { return failed(step, std::make_error_code(code)); }

// One entry of a folder: a plain name.
bool is_entry_name(const std::string& text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

struct Folder {
  Fd fd;
  Path path;
};

Result<Folder> open_folder(const Path& path) {
  // The folder as its path names it, a link to a folder included; every later step is
  // taken relative to this descriptor, so all of them concern this one folder.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return std::unexpected(failed("open the folder " + path.string()));
  return Folder{std::move(fd), path};
}

// A file system that cannot sync folders says EINVAL; its entries are as durable as they get.
Result<void> sync_folder(const Folder& folder) {
  if (::fsync(folder.fd.get()) != 0 && errno != EINVAL)
    return std::unexpected(failed("sync the folder " + folder.path.string()));
  return {};
}

// Fills a new file; `where` names it in an error. It may be called a second time, on
// another new file, when the first one cannot be given a name.
using Fill = std::function<Result<void>(int out, const std::string& where)>;

// The permission bits of the regular file `name` that the new file takes over, where they
// differ from its own 0600: whoever could read the old file reads the new one. Never
// set-id or sticky bits; where the file system keeps no modes the new file keeps its own.
std::optional<mode_t> kept_mode(int dir, const std::string& name) {
  struct stat old {};
  if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
      (old.st_mode & 0777) != 0600)
    return old.st_mode & 0777;
  return std::nullopt;
}

// Fills the new file and syncs it: after a crash the target is the old file or the new one
// whole, never a renamed file whose data did not reach the disk.
Result<void> fill_and_sync(int fd, std::optional<mode_t> mode, const std::string& where, const Fill& fill) {
  if (auto filled = fill(fd, where); !filled) return filled;
  if (mode) (void)::fchmod(fd, *mode);
  if (::fsync(fd) != 0) return std::unexpected(failed("sync " + where));
  return {};
}

// A file without a name in the folder `dir` (O_TMPFILE): a writer that dies leaves
// nothing of it. None where the file system makes no such files (NFS), or where /proc,
// through which a process names a file of its own, is not there to name it.
std::optional<Fd> unnamed_file(int dir) {
  if (::access("/proc/self/fd", X_OK) != 0) return std::nullopt;
  Fd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.is_open()) return std::nullopt;
  return fd;
}

// Gives the unnamed file `fd` a name of its own in the folder `dir`; none where the file
// system or a security policy refuses the link.
std::optional<std::string> name_unnamed(int fd, int dir, const std::string& stem) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int tries = 0; tries < NAME_TRIES; ++tries) {
    std::string name = own_name(stem);
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// A new file of this writer's in the folder, filled, synced and named.
struct NewFile {
  Fd fd;
  std::string name;
};

Result<NewFile> write_new_file(const Folder& folder, const std::string& stem, std::optional<mode_t> mode,
                               const Fill& fill) {
  const int dir = folder.fd.get();
  if (auto unnamed = unnamed_file(dir)) {
    if (auto written = fill_and_sync(unnamed->get(), mode, "a new file in " + folder.path.string(), fill);
        !written)
      return std::unexpected(written.error());
    if (auto name = name_unnamed(unnamed->get(), dir, stem))
      return NewFile{std::move(*unnamed), std::move(*name)};
    // The link is refused: the content is written again, to a file named from the start.
  }
  for (int tries = 1;; ++tries) {
    std::string name = own_name(stem);
    const std::string path = (folder.path / name).string();
    // Made anew, so that nothing is written through a link or into another's file.
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd.is_open()) {
      if (errno == EEXIST && tries < NAME_TRIES) continue;
      return std::unexpected(failed("create " + path));
    }
    if (auto written = fill_and_sync(fd.get(), mode, path, fill); !written) {
      (void)::unlinkat(dir, name.c_str(), 0);
      return std::unexpected(written.error());
    }
    return NewFile{std::move(fd), std::move(name)};
  }
}

// The file that a relocation copies from, which the copy must not replace.
struct FileId {
  dev_t device;
  ino_t inode;
};

// The new file, renamed over the target; the folder and the file are still open.
struct Placed {
  Folder folder;
  Fd file;
};

// Writes the new content through `fill` to a file of this writer's own in the target's
// folder, syncs it and renames it over the target. `source`, when given, may not be the
// target (links followed).
Result<Placed> place(const Path& target, const Path& sibling, const Fill& fill,
                     const std::optional<FileId>& source = std::nullopt) {
  // A target without a name of its own fails at the rename, as the rename refuses it.
  if (folder_of(sibling) != folder_of(target) || !is_entry_name(sibling.filename()))
    return std::unexpected(
        failed("write " + sibling.string() + " beside " + target.string(), std::errc::invalid_argument));
  auto folder = open_folder(folder_of(target));
  if (!folder) return std::unexpected(folder.error());
  const int dir = folder->fd.get();
  const std::string target_name = target.filename();
  if (source) {
    struct stat st {};
    if (::fstatat(dir, target_name.c_str(), &st, 0) == 0 && st.st_dev == source->device &&
        st.st_ino == source->inode)
      return std::unexpected(
          failed("copy onto " + target.string() + ", the file copied from", std::errc::invalid_argument));
  }
  auto made = write_new_file(*folder, sibling.filename(), kept_mode(dir, target_name), fill);
  if (!made) return std::unexpected(made.error());
  if (::renameat(dir, made->name.c_str(), dir, target_name.c_str()) != 0) {
    const auto error = failed("rename " + (folder->path / made->name).string() + " over " + target.string());
    (void)::unlinkat(dir, made->name.c_str(), 0);
    return std::unexpected(error);
  }
  return Placed{std::move(*folder), std::move(made->fd)};
}

// ---- The source of a relocation ----

struct Source {
  Fd fd;
  bool writable;
};

// Who may have put the entry there where every user may write: the caller, or the
// folder's owner (the kernel's own rule for following links there).
bool is_trusted(uid_t owner, const struct stat& folder) {
  return owner == ::geteuid() || owner == folder.st_uid;
}

Result<Source> open_source(const Path& from) {
  auto folder = open_folder(folder_of(from));
  if (!folder) return std::unexpected(folder.error());
  const int dir = folder->fd.get();
  const std::string name = from.filename();
  struct stat folder_st {};
  if (::fstat(dir, &folder_st) != 0)
    return std::unexpected(failed("open the folder " + folder->path.string()));
  // In a sticky folder that every user may write (/tmp), anyone may put a link or a file
  // at the name the caller gave: only the caller's own entries, and the folder owner's,
  // are taken. Without this the kernel's fs.protected_symlinks would have to be set.
  const bool shared = (folder_st.st_mode & S_ISVTX) != 0 && (folder_st.st_mode & S_IWOTH) != 0;
  const std::string refused =
      "open " + from.string() + ", which another user put in a folder that every user may write";
  struct stat entry {};
  int nofollow = 0;
  if (shared) {
    if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(failed("open " + from.string()));
    if (!is_trusted(entry.st_uid, folder_st))
      return std::unexpected(failed(refused, std::errc::permission_denied));
    if (!S_ISLNK(entry.st_mode)) nofollow = O_NOFOLLOW;
  }
  // Read-write, to empty it afterwards; read-only where that is all that is allowed.
  auto fd = open_regular(name.c_str(), O_RDWR | nofollow, dir);
  const bool writable = fd.has_value();
  if (!fd) fd = open_regular(name.c_str(), O_RDONLY | nofollow, dir);
  if (!fd) return std::unexpected(failed("open " + from.string(), fd.error()));
  if (shared) {
    // The entry that was looked at is the one opened: the same link, or a file of the same
    // owner, since another user could have put a new entry at the name meanwhile.
    struct stat now {};
    const bool same = S_ISLNK(entry.st_mode)
                          ? ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                                now.st_dev == entry.st_dev && now.st_ino == entry.st_ino
                          : ::fstat(fd->get(), &now) == 0 && is_trusted(now.st_uid, folder_st);
    if (!same) return std::unexpected(failed(refused, std::errc::permission_denied));
  }
  return Source{std::move(*fd), writable};
}

// Copies the open file `in` from `offset` to its end onto `out`, in chunks (a log may be
// longer than what fits in memory), moving `offset` on. With `empty_at_end`, `in` is
// emptied right after the read that finds its end, with nothing in between.
Result<void> copy_to_end(int in, std::uint64_t& offset, int out, const std::string& from,
                         const std::string& where, bool empty_at_end) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(in, buf, sizeof buf, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed("read " + from));
    }
    if (n == 0) {
      if (empty_at_end && ::ftruncate(in, 0) != 0) return std::unexpected(failed("empty " + from));
      return {};
    }
    if (auto written = write_all(out, {buf, static_cast<std::size_t>(n)}); !written)
      return std::unexpected(failed("write " + where, written.error()));
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

Path folder_of(const Path& file) {
  const Path parent = file.parent_path();
  return parent.empty() ? Path(".") : parent;
}

Path sibling_for(const Path& file) {
  Path sibling = file;
  sibling += ".tmp";
  return sibling;
}

Result<void> replace_through_sibling(const Path& target, const Path& sibling, std::string_view bytes) {
  auto placed = place(target, sibling, [&](int out, const std::string& where) -> Result<void> {
    if (auto written = write_all(out, bytes); !written)
      return std::unexpected(failed("write " + where, written.error()));
    return {};
  });
  if (!placed) return std::unexpected(placed.error());
  return sync_folder(placed->folder);
}

Result<void> copy_then_empty(const Path& from, const Path& target) {
  auto in = open_source(from);
  if (!in) return std::unexpected(in.error());
  struct stat st {};
  if (::fstat(in->fd.get(), &st) != 0) return std::unexpected(failed("open " + from.string()));
  const std::string from_text = from.string();
  // First what the source holds now: the copy is made and in place before anything is
  // emptied.
  std::uint64_t copied = 0;
  auto placed = place(
      target, sibling_for(target),
      [&](int out, const std::string& where) {
        copied = 0;
        return copy_to_end(in->fd.get(), copied, out, from_text, where, false);
      },
      FileId{st.st_dev, st.st_ino});
  if (!placed) return std::unexpected(placed.error());
  // Then what the source gained meanwhile, through the same two descriptors, and the
  // emptying at once after that last read. The copy is synced last.
  auto rest = copy_to_end(in->fd.get(), copied, placed->file.get(), from_text, target.string(), in->writable);
  if (::fsync(placed->file.get()) != 0 && rest) rest = std::unexpected(failed("sync " + target.string()));
  if (auto synced = sync_folder(placed->folder); !synced && rest) rest = synced;
  if (rest && !in->writable)
    return std::unexpected(failed("empty " + from_text, std::errc::permission_denied));
  return rest;
}

}  // namespace platform::replace
