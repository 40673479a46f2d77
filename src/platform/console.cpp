#include "platform/console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <streambuf>

namespace platform::console {
namespace {

thread_local Capture* capture = nullptr;

// Unbuffered: each insertion reaches write() at once, whole.
class ConsoleBuf : public std::streambuf {
 public:
  explicit ConsoleBuf(Stream stream) : stream_(stream) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return write(stream_, std::string_view(&byte, 1)) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return write(stream_, std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
  }

 private:
  Stream stream_;
};

// Keeps a broken pipe from ending the process while this thread writes: SIGPIPE is
// blocked on the thread, and one that the write raised is taken back before the mask is
// restored, so that the write simply fails with EPIPE. Process-wide, nothing changes.
class QuietBrokenPipe {
 public:
  QuietBrokenPipe() {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    ::sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  QuietBrokenPipe(const QuietBrokenPipe&) = delete;
  QuietBrokenPipe& operator=(const QuietBrokenPipe&) = delete;
  ~QuietBrokenPipe() {
    if (broke && !was_pending_) {
      const timespec none{};
      while (::sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  bool broke = false;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

// Waits until `fd` takes more bytes (a non-blocking descriptor whose reader is behind);
// false when it cannot be waited on.
bool wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Every byte or false. A full non-blocking descriptor is waited on, not taken as the end.
bool write_all(int fd, std::string_view text) {
  QuietBrokenPipe quiet;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd)) continue;
    quiet.broke = n < 0 && errno == EPIPE;
    return false;
  }
  return true;
}

}  // namespace

bool write(Stream stream, std::string_view text) {
  if (capture) {
    capture->both_ += text;
    (stream == Stream::out ? capture->out_ : capture->err_) += text;
    return true;
  }
  return write_all(stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO, text);
}

std::ostream& out() {
  thread_local ConsoleBuf buf(Stream::out);
  thread_local std::ostream stream(&buf);
  stream.clear();
  return stream;
}

std::ostream& err() {
  thread_local ConsoleBuf buf(Stream::err);
  thread_local std::ostream stream(&buf);
  stream.clear();
  return stream;
}

Capture::Capture() : outer_(capture) { capture = this; }

Capture::~Capture() { capture = outer_; }

}  // namespace platform::console
