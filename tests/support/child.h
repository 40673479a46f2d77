#pragma once
// Child processes for the stress tests: fork a body, let it report through a pipe, kill it
// with SIGKILL, reap it. A child never returns into the test program: it leaves with
// _exit, so no destructor, atexit handler or test-framework state of the parent runs in it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace stress {

// Exit statuses of a child whose body did not run to its end.
inline constexpr int CHILD_THREW = 3;
inline constexpr int CHILD_FAILED = 4;

// A pipe; each end closes with the object unless closed before.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return read_end_; }
  int write_end() const { return write_end_; }
  void close_read() { close_fd(read_end_); }
  void close_write() { close_fd(write_end_); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int read_end_ = -1;
  int write_end_ = -1;
};

// Writes all bytes, retrying after signals; false when the pipe is gone.
inline bool write_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly `size` bytes; false at the end of the stream before that.
inline bool read_bytes(int fd, char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A report is a 4-byte length and the text, sent in one write: a pipe write of at most
// PIPE_BUF bytes is atomic, so a child killed at any moment has sent a report whole or
// not at all.
inline bool send_report(int fd, std::string_view text) {
  if (text.size() + 4 > PIPE_BUF) return false;
  const auto size = static_cast<std::uint32_t>(text.size());
  std::string record(reinterpret_cast<const char*>(&size), 4);
  record.append(text);
  return write_bytes(fd, record);
}

// The next report, or nothing once every writer has closed the pipe.
inline std::optional<std::string> next_report(int fd) {
  std::uint32_t size = 0;
  if (!read_bytes(fd, reinterpret_cast<char*>(&size), 4)) return std::nullopt;
  std::string text(size, '\0');
  if (!read_bytes(fd, text.data(), size)) return std::nullopt;
  return text;
}

// One forked child. The child runs the body and leaves with status 0 when it returns,
// CHILD_THREW when it throws; a child still running when the object goes (a failed
// assertion returned early) is killed and reaped, so no test leaves a process behind.
class Child {
 public:
  explicit Child(const std::function<void()>& body) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      int status = 0;
      try {
        body();
      } catch (...) {
        status = CHILD_THREW;
      }
      ::_exit(status);
    }
  }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill();
      (void)wait();
    }
  }

  pid_t pid() const { return pid_; }
  void kill() const { ::kill(pid_, SIGKILL); }
  // Waits for the child to end and returns its wait status.
  int wait() {
    if (!status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    return *status_;
  }
  // Waits up to `bound` for the child to end: its wait status, or none while it runs on.
  std::optional<int> wait_for(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!status_) {
      int status = 0;
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        status_ = status;
      } else if (ended < 0 && errno != EINTR) {
        return std::nullopt;
      } else if (std::chrono::steady_clock::now() >= until) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return status_;
  }
  bool exited_cleanly() { return WIFEXITED(wait()) && WEXITSTATUS(wait()) == 0; }
  bool killed() { return WIFSIGNALED(wait()) && WTERMSIG(wait()) == SIGKILL; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Counters that a forked child shares with its parent (shared memory that survives the
// fork), used as well by threads of one process: one side sets, the other waits to see.
class SharedCounters {
 public:
  SharedCounters() {
    void* memory = ::mmap(nullptr, sizeof(Values), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
    values_ = new (memory) Values();
  }
  SharedCounters(const SharedCounters&) = delete;
  SharedCounters& operator=(const SharedCounters&) = delete;
  ~SharedCounters() { ::munmap(values_, sizeof(Values)); }
  int go() const { return values_->go.load(); }
  int written() const { return values_->written.load(); }
  void set_go(int value) { values_->go.store(value); }
  void set_written(int value) { values_->written.store(value); }

 private:
  struct Values {
    std::atomic<int> go{0};
    std::atomic<int> written{0};
  };
  static_assert(std::atomic<int>::is_always_lock_free);
  Values* values_;
};

// The number of descriptors this process holds (the directory stream's own excluded).
inline int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;
}

}  // namespace stress
