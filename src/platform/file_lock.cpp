#include "platform/file_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace platform::file_lock {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::error_code busy() { return std::make_error_code(std::errc::resource_unavailable_try_again); }

// ---- Waits that end at a deadline ----

// A blocking lock call waits for as long as the holder keeps the lock. To end it at the
// deadline, a timer of the waiting thread sends it the wake signal, whose handler does
// nothing: caught without SA_RESTART, it makes the call return with EINTR. The timer fires at the
// deadline and every millisecond after it, since one signal that came just before the call
// began would be lost.
int wake_signal() { return SIGRTMAX; }

bool wake_handler_installed() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return ::sigaction(wake_signal(), &action, nullptr) == 0;
  }();
  return installed;
}

// The end of one caller's waits. Without a timer (one could not be made) the waits poll
// with pauses no longer than a lock is held.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds wait) : until_(Clock::now() + wait) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    if (!armed_) return;
    // A signal still pending is taken on the way out of this call, by the handler that
    // does nothing, before the thread's old mask comes back.
    ::timer_delete(timer_);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  bool passed() const { return Clock::now() >= until_; }

  // Whether a blocking call ends at the deadline; arms the timer the first time.
  bool ends_blocking_calls() {
    if (!tried_) {
      tried_ = true;
      armed_ = arm();
    }
    return armed_;
  }

 private:
  bool arm() {
    if (!wake_handler_installed()) return false;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = wake_signal();
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return false;
    // A zero first expiry would disarm the timer: a deadline that has passed fires at once.
    const auto left = std::max<Clock::duration>(until_ - Clock::now(), 1ns);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    itimerspec when{};
    when.it_value = {static_cast<time_t>(seconds.count()),
                     static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    when.it_interval = {0, 1'000'000};
    sigset_t wake;
    ::sigemptyset(&wake);
    ::sigaddset(&wake, wake_signal());
    if (::pthread_sigmask(SIG_UNBLOCK, &wake, &old_mask_) != 0) {
      ::timer_delete(timer_);
      return false;
    }
    if (::timer_settime(timer_, 0, &when, nullptr) != 0) {
      ::timer_delete(timer_);
      ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
      return false;
    }
    return true;
  }

  Clock::time_point until_;
  bool tried_ = false;
  bool armed_ = false;
  timer_t timer_{};
  sigset_t old_mask_{};
};

// One lock call, blocking or not: 0, or the call's errno.
using Attempt = std::function<int(bool blocking)>;

// Makes `attempt` until the lock is taken. Fails with busy() once the deadline has passed,
// and with the call's own error when it fails for another reason than a holder (EAGAIN,
// EACCES and EWOULDBLOCK are the ways flock and fcntl say that one keeps the lock).
Result<void> wait_for(Deadline& deadline, const Attempt& attempt) {
  bool blocking = false;
  for (;;) {
    const int error = attempt(blocking);
    if (error == 0) return {};
    if (error != EINTR && error != EAGAIN && error != EACCES && error != EWOULDBLOCK)
      return std::unexpected(std::error_code(error, std::generic_category()));
    if (deadline.passed()) return std::unexpected(busy());
    blocking = deadline.ends_blocking_calls();
    if (!blocking) std::this_thread::sleep_for(1ms);
  }
}

Attempt exclusive_flock(int fd) {
  return [fd](bool blocking) { return ::flock(fd, LOCK_EX | (blocking ? 0 : LOCK_NB)) == 0 ? 0 : errno; };
}

// ---- The queue on the folder's lock file ----
//
// Byte-range locks of open file descriptions (held per descriptor, so threads of one
// process take turns as processes do) on the lock file:
//   - byte DRAW is held while a writer draws its ticket;
//   - the first 8 bytes of the content hold the next ticket's number;
//   - the writer with ticket t holds byte TICKETS + t from its draw until it lets go, and
//     its turn comes once no earlier ticket's byte is held: those writers are done, gave
//     up, or died (the kernel drops a process's locks however it ends).
// A writer waits on the byte of the ticket just before its own, so that each one that
// lets go wakes only the one behind it. A ticket is drawn above every ticket still held,
// so the stored number only saves a search: one that is lost or wrong costs no turn.

constexpr off_t DRAW = 0;
constexpr off_t TICKETS = 8;
// The highest ticket, far beyond any queue: numbers start at 0 again whenever no ticket
// is held.
constexpr std::int64_t MAX_TICKET = std::int64_t{1} << 40;

Attempt exclusive_range(int fd, off_t start) {
  return [fd, start](bool blocking) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = 1;
    return ::fcntl(fd, blocking ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0 ? 0 : errno;
  };
}

void let_go(int fd, off_t start) {
  struct flock range {};
  range.l_type = F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = 1;
  (void)::fcntl(fd, F_OFD_SETLK, &range);
}

// The tickets that the lock of another writer covers.
struct Tickets {
  std::int64_t first;
  std::int64_t last;
};

// A lock of another writer on the tickets from `first`, `count` of them (0: all of them
// on), or none.
Result<std::optional<Tickets>> held_among(int fd, std::int64_t first, std::int64_t count) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = TICKETS + first;
  probe.l_len = count;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return std::unexpected(last_error());
  if (probe.l_type == F_UNLCK) return std::nullopt;
  const std::int64_t start = probe.l_start - TICKETS;
  return Tickets{start, probe.l_len == 0 ? MAX_TICKET : start + probe.l_len - 1};
}

// Draws a ticket above every ticket held and holds its byte.
Result<std::int64_t> draw_ticket(int fd, Deadline& deadline) {
  if (auto drawing = wait_for(deadline, exclusive_range(fd, DRAW)); !drawing)
    return std::unexpected(drawing.error());
  std::int64_t ticket = 0;
  auto any = held_among(fd, 0, 0);
  if (!any) return std::unexpected(any.error());
  if (*any) {
    std::int64_t stored = 0;
    if (::pread(fd, &stored, sizeof stored, 0) == sizeof stored && stored >= 0 && stored <= MAX_TICKET)
      ticket = stored;
    for (;;) {
      auto above = held_among(fd, ticket, 0);
      if (!above) return std::unexpected(above.error());
      if (!*above) break;
      ticket = std::max(ticket, (*above)->last) + 1;
      if (ticket > MAX_TICKET) return std::unexpected(std::make_error_code(std::errc::value_too_large));
    }
  }
  // Only a hint for the next draw: a full disk that refuses it costs nothing.
  const std::int64_t next = ticket + 1;
  (void)::pwrite(fd, &next, sizeof next, 0);
  if (const int error = exclusive_range(fd, TICKETS + ticket)(false); error != 0)
    return std::unexpected(std::error_code(error, std::generic_category()));
  let_go(fd, DRAW);
  return ticket;
}

// Waits until no ticket before `ticket` is held.
Result<void> wait_for_turn(int fd, std::int64_t ticket, Deadline& deadline) {
  std::optional<std::int64_t> ahead;
  if (ticket > 0) ahead = ticket - 1;
  while (ahead) {
    // Taken and let go at once: that it could be taken says that the writer ahead is done.
    if (auto gone = wait_for(deadline, exclusive_range(fd, TICKETS + *ahead)); !gone) return gone;
    let_go(fd, TICKETS + *ahead);
    // The one ahead may have given up while writers before it still wait or write.
    auto earlier = held_among(fd, 0, ticket);
    if (!earlier) return std::unexpected(earlier.error());
    ahead.reset();
    if (*earlier) ahead = (*earlier)->first;
  }
  return {};
}

// Draws a ticket and waits for its turn. On failure the caller closes the file, which
// lets go of the ticket.
Result<void> take_turn(int fd, Deadline& deadline) {
  const auto ticket = draw_ticket(fd, deadline);
  if (!ticket) return std::unexpected(ticket.error());
  return wait_for_turn(fd, *ticket, deadline);
}

// The folder's lock file, open for reading and writing (made with mode 0600 when it is
// missing), or nothing when what stands at its name is no lock file of ours: a folder, a
// link (never followed), a FIFO (never waited on), a device, or a file that another user
// owns or that others may open (and so lock).
std::optional<Fd> open_lock_file(int folder) {
  auto fd = open_regular(LOCK_FILE_NAME, O_RDWR | O_CREAT | O_NOFOLLOW, folder);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  return std::move(*fd);
}

// ---- Replacing a file under the folder's lock ----

// One entry of the locked folder that a holder may write, read or remove: a plain name,
// and not the lock file.
bool is_entry_name(const Path& name) {
  const std::string text = name.string();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
         text != LOCK_FILE_NAME;
}

// The file that a relocation copies from, which the copy must not replace.
struct FileId {
  dev_t device;
  ino_t inode;
};

bool is_file(int dir, const std::string& name, int flags, const FileId& id) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, flags) == 0 && st.st_dev == id.device && st.st_ino == id.inode;
}

// A file without a name in the folder `dir` (O_TMPFILE), which is given the sibling's name
// once it is written and synced; nothing where the file system makes no such files (NFS)
// or /proc, through which any user may name a file of its own, is not there.
std::optional<Fd> unnamed_file(int dir) {
  if (::access("/proc/self/fd", X_OK) != 0) return std::nullopt;
  Fd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.is_open()) return std::nullopt;
  return fd;
}

Result<void> name_unnamed(int fd, int dir, const std::string& name) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, path.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return std::unexpected(last_error());
  return {};
}

// Fills the new file and syncs it: after a crash the target is the old file or the new
// one whole, never a renamed file whose data did not reach the disk.
Result<void> write_synced(int fd, const std::function<Result<void>(int)>& fill) {
  if (auto written = fill(fd); !written) return written;
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

// Writes the new content through `fill` to a fresh sibling of the target, syncs it and
// renames it over the target, under the lock of their folder. Where the file system can
// hold a file without a name, the content is written and synced before the turn is
// taken, and the turn is only for naming it the sibling and renaming that over the
// target: the writers of a busy folder then take turns at a few changes of names, not at
// their disk syncs. Every step is taken relative to the folder's descriptor, so all of
// them concern the one folder that is locked. `source`, when given, may be neither the
// target (links followed) nor the sibling.
Result<void> replace_with(const Path& target, const Path& sibling,
                          const std::function<Result<void>(int)>& fill,
                          const std::optional<FileId>& source = std::nullopt) {
  // A target without a name of its own fails at the rename, as the rename refuses it.
  if (folder_of(sibling) != folder_of(target) || target.filename() == LOCK_FILE_NAME ||
      !is_entry_name(sibling.filename()))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  Fd folder(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return std::unexpected(last_error());
  auto early = unnamed_file(folder.get());
  if (early) {
    if (auto written = write_synced(early->get(), fill); !written) return written;
  }
  auto held = lock_folder(std::move(folder));
  if (!held) return std::unexpected(held.error());
  const int dir = held->folder();
  const std::string sibling_name = sibling.filename();
  const std::string target_name = target.filename();
  if (source &&
      (is_file(dir, target_name, 0, *source) || is_file(dir, sibling_name, AT_SYMLINK_NOFOLLOW, *source)))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Under the lock the sibling is ours: whatever stands at its name (a stale sibling, a
  // link planted there) goes, and the file is made anew, so nothing is written through a
  // link.
  if (::unlinkat(dir, sibling_name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
  Fd out;
  if (early) {
    if (auto named = name_unnamed(early->get(), dir, sibling_name); !named) return named;
    out = std::move(*early);
  } else {
    auto made = open_regular(sibling_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, dir);
    if (!made) return std::unexpected(made.error());
    out = std::move(*made);
    if (auto written = write_synced(out.get(), fill); !written) {
      (void)::unlinkat(dir, sibling_name.c_str(), 0);
      return written;
    }
  }
  // Only the permission bits, never set-id or sticky ones, and only where they differ
  // from the new file's own 0600; where the file system keeps no modes the new file keeps
  // its own.
  struct stat old {};
  if (::fstatat(dir, target_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
      (old.st_mode & 0777) != 0600)
    (void)::fchmod(out.get(), old.st_mode & 0777);
  if (auto closed = out.close(); !closed) {
    (void)::unlinkat(dir, sibling_name.c_str(), 0);
    return closed;
  }
  if (::renameat(dir, sibling_name.c_str(), dir, target_name.c_str()) != 0)
    return std::unexpected(last_error());
  // The rename is made: the next writer may go on while this one syncs the folder, which
  // makes durable whatever rename stands last. A file system that cannot sync folders
  // says EINVAL; its entries are as durable as they get.
  held->let_go();
  if (::fsync(dir) != 0 && errno != EINVAL) return std::unexpected(last_error());
  return {};
}

// Copies what is left of the open file `in` to `out`, in chunks: a log may be longer than
// what fits in memory.
Result<void> copy_rest(int in, int out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return {};
    if (auto r = write_all(out, {buf, static_cast<std::size_t>(n)}); !r) return r;
  }
}

}  // namespace

Result<std::string> Held::read_text(const Path& name, std::size_t max_size) const {
  if (!is_entry_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto fd = open_regular(name.c_str(), O_RDONLY, folder_.get());
  if (!fd) return std::unexpected(fd.error());
  return utf8_only(read_to_end(fd->get(), max_size));
}

Result<void> Held::remove(const Path& name) const {
  if (!is_entry_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (::unlinkat(folder_.get(), name.c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

void Held::let_go() {
  // The lock file's ranges go with its descriptor; the folder's own lock is let go of.
  if (lock_.is_open())
    lock_.reset();
  else if (folder_.is_open())
    (void)::flock(folder_.get(), LOCK_UN);
}

Result<Held> lock_folder(const Path& dir, std::chrono::milliseconds wait) {
  // The folder is taken as its path names it, a link to a folder included: that is the
  // folder whose entries the holder then writes.
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return std::unexpected(last_error());
  return lock_folder(std::move(folder), wait);
}

Result<Held> lock_folder(Fd folder, std::chrono::milliseconds wait) {
  Deadline deadline(wait);
  if (auto file = open_lock_file(folder.get())) {
    auto turn = take_turn(file->get(), deadline);
    if (turn) return Held(std::move(folder), std::move(*file));
    if (turn.error() == busy()) return std::unexpected(turn.error());
    // This file system keeps no byte-range locks: the folder's own lock stands in.
  }
  // The folder's flock needs only read access, so that another user who may read the
  // folder can hold it; it is the lock of last resort for that reason.
  auto locked = wait_for(deadline, exclusive_flock(folder.get()));
  if (!locked && locked.error() == busy()) return std::unexpected(locked.error());
  // A folder that cannot be locked either (NFS refuses flock on a folder) is written
  // without a lock, as it would be with none at all, rather than not written.
  return Held(std::move(folder), Fd());
}

Result<Held> lock_folder_itself(const Path& dir, std::chrono::milliseconds wait) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return std::unexpected(last_error());
  Deadline deadline(wait);
  if (auto locked = wait_for(deadline, exclusive_flock(folder.get())); !locked)
    return std::unexpected(locked.error());
  return Held(std::move(folder), Fd());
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

Result<void> copy_then_empty(const Path& from, const Path& target, const Path& sibling) {
  // Read-write, to empty it afterwards; read-only where that is all that is allowed.
  auto in = open_regular(from.c_str(), O_RDWR);
  const bool writable = in.has_value();
  if (!in) in = open_regular(from.c_str(), O_RDONLY);
  if (!in) return std::unexpected(in.error());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return std::unexpected(last_error());
  const FileId source{st.st_dev, st.st_ino};
  if (auto copied = replace_with(
          target, sibling, [&](int out) { return copy_rest(in->get(), out); }, source);
      !copied)
    return copied;
  if (!writable) return std::unexpected(std::make_error_code(std::errc::permission_denied));
  if (::ftruncate(in->get(), 0) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace platform::file_lock
