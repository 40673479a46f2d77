#include "platform/shared_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace platform::shared_dir {
namespace {

std::unexpected<std::error_code> failed() { return std::unexpected(last_error()); }

fs::Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return fs::Kind::file;
  if (S_ISDIR(mode)) return fs::Kind::directory;
  if (S_ISLNK(mode)) return fs::Kind::symlink;
  return fs::Kind::other;
}

// The folder that holds `path`, opened as named, and the entry's own name in it.
Result<std::pair<Fd, std::string>> open_parent(const Path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const Path parent = path.has_parent_path() ? path.parent_path() : Path(".");
  Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return failed();
  return std::pair{std::move(folder), name};
}

// The names in the open folder `dir`, "." and ".." left out.
Result<std::vector<std::string>> names_in(int dir) {
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return failed();
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    const auto error = last_error();
    ::close(own);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

Result<void> remove_at(int dir, const std::string& name);

// Empties the open folder `dir`: every entry in it goes, no link followed. An entry that
// vanishes meanwhile (a database removing its journal) is no error.
Result<void> empty_folder(int dir) {
  auto names = names_in(dir);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names)
    if (auto removed = remove_at(dir, name); !removed) return removed;
  return {};
}

// Removes the entry `name` of the open folder `dir`: a file or a link by unlinking it, a
// folder by emptying it through a descriptor opened without following a link, then
// removing it. A folder that something fills again meanwhile is emptied again, a few times.
Result<void> remove_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return failed();
  for (int attempt = 0;; ++attempt) {
    Fd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.is_open()) return errno == ENOENT ? Result<void>{} : failed();
    if (auto emptied = empty_folder(folder.get()); !emptied) return emptied;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    if (errno != ENOTEMPTY || attempt == 100) return failed();
  }
}

struct Identity {
  std::uint64_t dev, ino;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<Identity> identity_of(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

unsigned current_uid() { return static_cast<unsigned>(::geteuid()); }

Result<std::optional<Found>> look(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Found>();
    return failed();
  }
  return std::optional<Found>(Found{kind_of(st.st_mode), static_cast<unsigned>(st.st_uid)});
}

Result<void> remove_entry(const Path& path) {
  auto parent = open_parent(path);
  if (!parent) return std::unexpected(parent.error());
  return remove_at(parent->first.get(), parent->second);
}

Result<Entry> Entry::make_dir(const Path& path) { return make(path, true); }
Result<Entry> Entry::make_file(const Path& path) { return make(path, false); }

Result<Entry> Entry::make(const Path& path, bool dir) {
  auto parent = open_parent(path);
  if (!parent) return std::unexpected(parent.error());
  auto& [folder, name] = *parent;
  Fd self;
  if (dir) {
    if (::mkdirat(folder.get(), name.c_str(), 0700) != 0) return failed();
    self.reset(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  } else {
    self.reset(
        ::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!self.is_open()) return failed();
  struct stat st {};
  const auto made = identity_of(self.get(), st);
  if (!made) return failed();
  // A folder made and then swapped for another before it was opened is not the one made.
  if (dir && (st.st_uid != ::geteuid() || identity_at(folder.get(), name) != made))
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  return Entry(std::move(folder), std::move(self), path, name, made->dev, made->ino, dir);
}

Path Entry::through_descriptor() const { return "/proc/self/fd/" + std::to_string(self_.get()); }

bool Entry::still_named() const { return identity_at(folder_.get(), name_) == Identity{dev_, ino_}; }

Result<void> Entry::remove() const {
  if (!still_named()) return {};
  if (!is_dir_) {
    if (::unlinkat(folder_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) return failed();
    return {};
  }
  // What it holds goes through its own descriptor, which leads into the folder made.
  for (int attempt = 0;; ++attempt) {
    if (auto emptied = empty_folder(self_.get()); !emptied) return emptied;
    if (!still_named()) return {};
    if (::unlinkat(folder_.get(), name_.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    if (errno != ENOTEMPTY || attempt == 100) return failed();
  }
}

Result<void> Entry::write(std::string_view bytes) const {
  if (::ftruncate(self_.get(), 0) != 0) return failed();
  if (::lseek(self_.get(), 0, SEEK_SET) < 0) return failed();
  return write_all(self_.get(), bytes);
}

bool Entry::has(const std::string& name) const { return identity_at(self_.get(), name).has_value(); }

Result<void> Entry::write_new(const std::string& name, std::string_view bytes) const {
  Fd file(::openat(self_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.is_open()) return failed();
  if (auto written = write_all(file.get(), bytes); !written) return written;
  return file.close();
}

Result<std::string> Entry::read(const std::string& name, std::size_t max_size) const {
  auto file = open_regular(name.c_str(), O_RDONLY | O_NOFOLLOW, self_.get());
  if (!file) return std::unexpected(file.error());
  return read_to_end(file->get(), max_size);
}

// ---- turns ----

Turn::~Turn() { let_go(); }

void Turn::let_go() {
  if (!lock_.is_open()) return;
  // Removed while the turn is still held: whoever waits on this file finds, once the turn
  // is theirs, that its name no longer names it, and starts again on a fresh one.
  struct stat st {};
  if (identity_at(folder_.get(), name_) == identity_of(lock_.get(), st))
    (void)::unlinkat(folder_.get(), name_.c_str(), 0);
  lock_.reset();
}

Result<Turn> take_turn(const Path& lock_file, std::chrono::milliseconds wait) {
  auto parent = open_parent(lock_file);
  if (!parent) return std::unexpected(parent.error());
  auto& [folder, name] = *parent;
  const auto deadline = clock::mono_now() + wait;
  const auto not_ours = std::make_error_code(std::errc::permission_denied);
  for (;;) {
    Fd lock(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.is_open()) {
      if (errno != EEXIST) return failed();
      // Opened only once it is seen to be a plain file of ours: opening someone else's
      // entry (a device, a FIFO) could itself change something.
      struct stat seen {};
      if (::fstatat(folder.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // its holder has just removed it
        return failed();
      }
      if (seen.st_nlink == 0) continue;  // removed as it was looked at
      if (!S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid() || (seen.st_mode & 077) != 0 ||
          seen.st_nlink != 1)
        return std::unexpected(not_ours);
      lock.reset(
          ::openat(folder.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!lock.is_open()) {
        if (errno == ENOENT) continue;
        return failed();
      }
    }
    struct stat st {};
    const auto locked = identity_of(lock.get(), st);
    if (!locked) return failed();
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
      return std::unexpected(not_ours);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    auto pause = std::chrono::milliseconds(1);
    while (::fcntl(lock.get(), F_OFD_SETLK, &range) != 0) {
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) return failed();
      if (clock::mono_now() >= deadline)
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    // The turn counts only on the file that the name names now; one that its holder
    // removed meanwhile is left, and the next one taken.
    if (identity_at(folder.get(), name) == locked) return Turn(std::move(folder), std::move(lock), name);
  }
}

}  // namespace platform::shared_dir
