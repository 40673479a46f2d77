#include "platform/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>

#include "platform/env.h"
#include "platform/fd.h"
#include "platform/text.h"

namespace platform::fs {
namespace {

Time to_time(std::int64_t sec, std::int64_t nsec) {
  // The clock counts nanoseconds in 64 bits, which end in 2262 (and 1677): a file dated
  // beyond is reported at the end of the span rather than wrapped to the other side.
  constexpr auto max_sec = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()).count();
  if (sec >= max_sec) return Time::max();
  if (sec < -max_sec) return Time::min();
  return Time(
      std::chrono::duration_cast<Time::duration>(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::file;
  if (S_ISDIR(mode)) return Kind::directory;
  if (S_ISLNK(mode)) return Kind::symlink;
  return Kind::other;
}

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform.fs"; }
  std::string message(int) const override { return "not a regular file"; }
};

// One regular file of the folder `dir`, open, and the text read from it.
struct Reading {
  Fd fd;
  std::string text;
};

Result<Reading> read_entry(int dir, const std::string& name, std::size_t max_size,
                           const std::function<bool(std::string_view)>& readable) {
  auto fd = open_regular(name.c_str(), O_RDONLY, dir);
  if (!fd) return std::unexpected(fd.error());
  auto text = utf8_only(read_to_end(fd->get(), max_size));
  if (!text) return std::unexpected(text.error());
  if (!readable(*text)) return std::unexpected(std::make_error_code(std::errc::bad_message));
  return Reading{std::move(*fd), std::move(*text)};
}

// Renames `from` to `to` in the folder `dir` unless something stands at `to`: 0, or the
// errno (EEXIST for a name that is taken). Where the file system cannot rename so, a
// hard link to the new name and the removal of the old one do the same.
int rename_if_free(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(dir, from, dir, to, 0) != 0) return errno;
  (void)::unlinkat(dir, from, 0);
  return 0;
}

// Takes the entry `name` away from its name by renaming it to `claim`, a name that no
// other reader uses: of readers that race for one file, one gets it and the others find
// nothing. 0, or the errno.
int claim(int dir, const std::string& name, const std::string& to) {
  if (::renameat2(dir, name.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot refuse to replace: the claim's name is drawn at random, so
  // that nothing stands there that the rename would replace. A link and an unlink would not
  // do: between the two, another reader could claim the same file by its old name.
  return ::renameat(dir, name.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<Metadata> metadata(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return Metadata{kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                  to_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

bool exists(const Path& path) { return metadata(path).has_value(); }

bool is_directory(const Path& path) {
  auto m = metadata(path);
  return m && m->kind == Kind::directory;
}

Result<void> create_dir(const Path& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> create_dir_all(const Path& path, unsigned mode) {
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (auto m = metadata(path)) {
    if (m->kind == Kind::directory) return {};
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  }
  const Path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto r = create_dir_all(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const auto err = last_error();
    // Another process may have made it meanwhile; that is fine.
    if (err == std::errc::file_exists && fs::is_directory(path)) return {};
    return std::unexpected(err);
  }
  return {};
}

std::error_code not_a_regular_file() {
  static const Category category;
  return {1, category};
}

Result<std::string> read_bytes(const Path& path, std::size_t max_size) {
  auto fd = open_regular(path.c_str(), O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return read_to_end(fd->get(), max_size);
}

Result<std::string> read_text(const Path& path, std::size_t max_size) {
  return utf8_only(read_bytes(path, max_size));
}

Result<std::string> take_text(const Path& path, std::size_t max_size,
                              const std::function<bool(std::string_view)>& readable) {
  const Path parent = path.parent_path();
  Fd folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return std::unexpected(last_error());
  const int dir = folder.get();
  const std::string name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Whether it can be read is known before it is taken: a file that cannot stays where
  // it is, untouched.
  auto first = read_entry(dir, name, max_size, readable);
  if (!first) return std::unexpected(first.error());
  std::string claimed;
  for (int tries = 0;; ++tries) {
    claimed = own_name(name);
    const int error = claim(dir, name, claimed);
    if (error == 0) break;
    if (error == ENOENT) return std::unexpected(std::error_code(error, std::generic_category()));
    // Read, but it cannot be taken away: answered all the same, as a failed delete is.
    if (error != EEXIST || tries >= 100) return std::move(first->text);
  }
  if (is_same_file(dir, claimed.c_str(), first->fd.get())) {
    (void)::unlinkat(dir, claimed.c_str(), 0);
    return std::move(first->text);
  }
  // A newer file took the name between the read and the claim, and the claim took that
  // one: the file read before is gone, replaced as a rename replaces. The newer one is
  // read, or put back for a later reader.
  auto newer = read_entry(dir, claimed, max_size, readable);
  if (newer) {
    (void)::unlinkat(dir, claimed.c_str(), 0);
    return std::move(newer->text);
  }
  // Should one newer still stand at the name, it would have replaced this one.
  if (rename_if_free(dir, claimed.c_str(), name.c_str()) == EEXIST) (void)::unlinkat(dir, claimed.c_str(), 0);
  return std::unexpected(newer.error());
}

Result<std::string> read_named_text(const Path& path, std::size_t max_size) {
  // A blocking open: a FIFO waits for its writer, as it does for any reader.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(last_error());
  return utf8_only(read_to_end(fd.get(), max_size));
}

Result<std::string> read_stdin_text(std::size_t max_size) {
  return utf8_only(read_to_end(STDIN_FILENO, max_size));
}

Result<void> write_file(const Path& path, std::string_view bytes) {
  // Not through a link: one planted at the path would have us write over the file that
  // it names, wherever that lies.
  auto fd = open_regular(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = write_all(fd->get(), bytes); !r) return r;
  return fd->close();
}

Result<void> rename_replace(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> remove_all(const Path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

Result<std::vector<Entry>> list_dir(const Path& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return std::unexpected(ec);
  std::vector<Entry> out;
  // A read that fails part way (a bad block, a network file system) ends the iteration:
  // the entries read before it are still the listing's, for the caller to go on with.
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    std::error_code sec;
    const auto status = it->symlink_status(sec);
    Kind kind = Kind::other;
    if (!sec) {
      if (std::filesystem::is_regular_file(status))
        kind = Kind::file;
      else if (std::filesystem::is_directory(status))
        kind = Kind::directory;
      else if (std::filesystem::is_symlink(status))
        kind = Kind::symlink;
    }
    out.push_back({it->path(), kind});
  }
  return out;
}

Result<Path> canonicalize(const Path& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  return p;
}

Path temp_dir() {
  // Read through the locked environment; std::filesystem::temp_directory_path would call
  // getenv without it.
  if (auto dir = env::get("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

Result<Time> creation_time(const Path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &sx) != 0)
    return std::unexpected(last_error());
  if (sx.stx_mask & STATX_BTIME) return to_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  // No birth time on this file system: the change time stands in. It equals the creation
  // time until the file's metadata (or content) is changed, which is what the callers need.
  return to_time(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }

}  // namespace platform::fs

namespace platform {

// O_NONBLOCK keeps the open of a FIFO from waiting for a peer (a writer's open without a
// reader fails at once), and the type is taken from the open descriptor, so the file
// checked is the file used.
std::expected<Fd, std::error_code> open_regular(const char* path, int flags, int dir) {
  Fd fd(::openat(dir, path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fs::not_a_regular_file());
  return fd;
}

std::expected<std::string, std::error_code> utf8_only(std::expected<std::string, std::error_code> bytes) {
  if (bytes && !text::is_valid_utf8(*bytes))
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return bytes;
}

std::string own_name(std::string_view stem) {
  static constexpr char LETTERS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Without the kernel's randomness (a seccomp filter, a very old kernel): this
    // process, this moment and a count, so that a forked child draws names of its own.
    static std::atomic<std::uint64_t> count{0};
    std::seed_seq seed{
        static_cast<std::uint64_t>(::getpid()), count.fetch_add(1),
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    std::mt19937_64 mix(seed);
    bits = mix();
  }
  std::string name(stem);
  name += '.';
  for (int i = 0; i < 8; ++i, bits /= 62) name += LETTERS[bits % 62];
  return name;
}

bool is_same_file(int dir, const char* name, int fd) {
  struct stat entry {};
  struct stat open {};
  return ::fstatat(dir, name, &entry, 0) == 0 && ::fstat(fd, &open) == 0 && entry.st_dev == open.st_dev &&
         entry.st_ino == open.st_ino;
}

// A regular file's size is known before it is read: an overlong one is refused before
// anything is allocated for it.
std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t max_size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  const bool sized = S_ISREG(st.st_mode);
  if (sized && static_cast<std::uintmax_t>(st.st_size) > max_size) return std::unexpected(too_large);
  // Sized by the file and one byte more, to see its end. A file that grows meanwhile, one
  // that reports no size (as under /proc), a pipe and a device are read on up to the
  // bound only, and one byte beyond it shows that they go on; SIZE_MAX, which has no
  // byte beyond it, bounds nothing but memory.
  const std::size_t beyond = max_size == std::numeric_limits<std::size_t>::max() ? max_size : max_size + 1;
  const std::size_t first =
      sized ? static_cast<std::size_t>(st.st_size) + 1 : std::min<std::size_t>(beyond, 4096);
  std::string out(first, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > max_size) return std::unexpected(too_large);
      out.resize(std::min(beyond, std::max<std::size_t>(2 * used, 4096)));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace platform
