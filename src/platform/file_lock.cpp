#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform::file_lock {
namespace {

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace

Held::Held(Held&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Held::~Held() {
  // Closing the last descriptor of the open file drops the lock.
  if (fd_ >= 0) ::close(fd_);
}

Result<Held> lock(const Path& path) {
  // Read-write: where flock is carried out as a byte-range lock (NFS), an exclusive lock
  // needs a descriptor open for writing. Without blocking, and not through a link: a FIFO
  // put in the lock file's place must not hold the writer at the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  Held held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return last_error();
  return held;
}

Path lock_path_for(const Path& sibling) {
  Path lock = sibling;
  lock.replace_extension(".lock");
  return lock;
}

Result<void> replace_through_sibling(const Path& target, const Path& sibling, std::string_view bytes) {
  const auto held = lock(lock_path_for(sibling));
  if (!held) return std::unexpected(held.error());
  if (auto written = fs::write_file(sibling, bytes); !written) return written;
  return fs::rename_replace(sibling, target);
}

}  // namespace platform::file_lock
