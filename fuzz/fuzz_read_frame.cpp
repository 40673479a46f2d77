// A listener reads frames from any local process that connects.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "common/listener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // Inputs stay far below the socket buffer, so one write never blocks.
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  ::close(fds[1]);
  platform::net::Socket reader{platform::Fd(fds[0])};
  if (auto text = common::listener::read_frame(reader)) {
    if (!platform::text::is_valid_utf8(*text) || text->size() + 4 > size) __builtin_trap();
  }
  return 0;
}
