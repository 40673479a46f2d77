#pragma once
// What the platform layer's files share about descriptors: the error of the last system
// call, a descriptor that closes itself, writing a whole buffer, reading a file to its end
// under a bound, opening a file that must be a regular one, and the names of files that
// one writer makes for itself. For src/platform; the layers above see Fd only inside the
// platform types that hold one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

// The error of the system call that failed last on this thread (errno).
inline std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns a descriptor (or none, below 0) and closes it when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Takes the other's descriptor, closing the one held before.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (a failure of that close is not looked at) and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, so that a failure of the close (a deferred write error) can be reported.
  std::expected<void, std::error_code> close() {
    if (::close(release()) != 0) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

// Writes every byte, going on after partial writes and signals.
inline std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads the open file to its end, `max_size` bytes at most (SIZE_MAX: no bound but memory):
// a directory fails with errc::is_a_directory, and a regular file longer than the bound,
// or any file that gives one byte more, with errc::file_too_large.
std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t max_size);

// The bytes read, when they are UTF-8; otherwise errc::illegal_byte_sequence. The one rule
// by which the bytes of a file are text, for every reader of text files.
std::expected<std::string, std::error_code> utf8_only(std::expected<std::string, std::error_code> bytes);

// Opens `path` (relative to the folder `dir`, or to the working folder) with `flags`
// (O_CLOEXEC, O_NONBLOCK and O_NOCTTY added; mode 0600 for a file it creates) and requires a
// regular file: a directory fails with errc::is_a_directory, anything else with
// fs::not_a_regular_file(). A FIFO is refused without waiting for a peer.
std::expected<Fd, std::error_code> open_regular(const char* path, int flags, int dir = AT_FDCWD);

// A name that no other writer picks: `stem`, a dot and eight random letters or digits
// ("tovarik.json.tmp" gives "tovarik.json.tmp.q3ZkT0aB"). Drawn afresh for every call, in
// a forked child too, so a name that is taken only costs another draw.
std::string own_name(std::string_view stem);

// Whether the entry `name` of the folder `dir` is the file open as `fd` (a link at the
// name followed).
bool is_same_file(int dir, const char* name, int fd);

}  // namespace platform
