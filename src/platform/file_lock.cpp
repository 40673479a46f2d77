#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>
#include <utility>

#include "platform/fd.h"

namespace platform::file_lock {
namespace {

using namespace std::chrono_literals;

// Takes the lock on `fd`, trying again after short and growing pauses until `wait` has
// passed: flock itself would wait for ever on a holder that never lets go.
Result<void> take(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::chrono::steady_clock::duration pause = 1ms;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(last_error());
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::this_thread::sleep_for(std::min(pause, until - now));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, 50ms);
  }
}

Result<Held> taken(Held held, std::chrono::milliseconds wait) {
  if (auto r = take(held.descriptor(), wait); !r) return std::unexpected(r.error());
  return held;
}

// Writes a fresh sibling through `fill`, syncs it and renames it over the target, under
// the lock of their folder. Every step is taken relative to the folder's descriptor, so
// all of them concern the one folder that is locked.
Result<void> replace_with(const Path& target, const Path& sibling,
                          const std::function<Result<void>(int)>& fill) {
  if (folder_of(sibling) != folder_of(target))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto held = lock_folder(folder_of(target));
  if (!held) return std::unexpected(held.error());
  const int dir = held->descriptor();
  const std::string sibling_name = sibling.filename();
  const std::string target_name = target.filename();
  // Under the lock the sibling is ours: whatever stands at its name (a stale sibling, a
  // link planted there) goes, and the file is made anew, so nothing is written through a
  // link.
  if (::unlinkat(dir, sibling_name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
  auto out = open_regular(sibling_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, dir);
  if (!out) return std::unexpected(out.error());
  auto written = fill(out->get());
  // Synced before the rename: after a crash the target is the old file or the new one
  // whole, never a renamed file whose data did not reach the disk.
  if (written && ::fsync(out->get()) != 0) written = std::unexpected(last_error());
  if (auto closed = out->close(); written && !closed) written = closed;
  if (!written) {
    (void)::unlinkat(dir, sibling_name.c_str(), 0);
    return written;
  }
  if (::renameat(dir, sibling_name.c_str(), dir, target_name.c_str()) != 0)
    return std::unexpected(last_error());
  // A file system that cannot sync folders says EINVAL; its entries are as durable as they get.
  if (::fsync(dir) != 0 && errno != EINVAL) return std::unexpected(last_error());
  return {};
}

}  // namespace

Held::Held(Held&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Held::~Held() {
  // Closing the last descriptor of the open file drops the lock.
  if (fd_ >= 0) ::close(fd_);
}

Result<Held> lock(const Path& path, std::chrono::milliseconds wait) {
  // Read-write: where flock is carried out as a byte-range lock (NFS), an exclusive lock
  // needs a descriptor open for writing. Without blocking, and not through a link: a FIFO
  // put in the lock file's place must not hold the caller at the open.
  auto fd = open_regular(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  return taken(Held(fd->release()), wait);
}

Result<Held> lock_folder(const Path& dir, std::chrono::milliseconds wait) {
  // The folder is taken as its path names it, a link to a folder included: that is the
  // folder whose entries the holder then writes.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return taken(Held(fd), wait);
}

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
  return replace_with(target, sibling, [&](int out) { return write_all(out, bytes); });
}

Result<void> copy_through_sibling(const Path& from, const Path& target, const Path& sibling) {
  auto in = open_regular(from.c_str(), O_RDONLY);
  if (!in) return std::unexpected(in.error());
  return replace_with(target, sibling, [&](int out) -> Result<void> {
    // A log may be longer than what fits in memory: it goes through in chunks.
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in->get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      if (n == 0) return {};
      if (auto r = write_all(out, {buf, static_cast<std::size_t>(n)}); !r) return r;
    }
  });
}

}  // namespace platform::file_lock
