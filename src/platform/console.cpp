#include "platform/console.h"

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

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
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
