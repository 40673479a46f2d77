#pragma once
// Loopback TCP: a listening socket on 127.0.0.1, readiness waits, accept, connect with a
// time-out, exact reads and full writes.
//
// Every descriptor is close-on-exec, and writes use MSG_NOSIGNAL: a peer that went away
// gives an error value, never a SIGPIPE. Reads and writes wait through poll(), so a
// socket can carry a deadline past which they give up (errc::timed_out); the blocking
// mode of the descriptor itself plays no part.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/fd.h"

namespace platform::net {

using Instant = std::chrono::steady_clock::time_point;
template <class T>
using Result = std::expected<T, std::error_code>;

// Failures of our own, beside the system's errno codes.
enum class Error {
  unexpected_eof = 1,  // the peer closed the stream before the bytes asked for came
  invalid_data,        // the bytes came but do not form what was expected
};
const std::error_category& error_category();
std::error_code make_error_code(Error e);

// A numeric socket address: an IPv4 or IPv6 address and a port.
class Address {
 public:
  // "a.b.c.d:port" or "[ipv6]:port", the port in decimal. No host name is resolved:
  // "localhost:80" is not an address.
  static std::optional<Address> parse(std::string_view text);
  // The same forms as parse accepts, e.g. "127.0.0.1:49152".
  std::string text() const;
  std::uint16_t port() const { return port_; }
  // True for 127.0.0.0/8 and ::1, the addresses that reach this machine only. 0.0.0.0,
  // :: and IPv4-mapped forms are not: they are no listener's address.
  bool is_loopback() const;

 private:
  friend struct AddressAccess;
  bool v6_ = false;
  std::array<unsigned char, 16> bytes_{};  // network order; IPv4 uses the first 4
  std::uint16_t port_ = 0;
};

class Socket {
 public:
  Socket() = default;  // holds no descriptor
  explicit Socket(Fd fd) : fd_(std::move(fd)) {}

  bool is_open() const { return fd_.is_open(); }

  // From now on, reads and writes that would have to wait past `deadline` fail with
  // errc::timed_out; without one they wait as long as it takes. Bytes that are already
  // there are taken even after the deadline.
  void set_deadline(std::optional<Instant> deadline) { deadline_ = deadline; }

  // Reads exactly buffer.size() bytes (none for an empty buffer). A peer that closes
  // first gives Error::unexpected_eof.
  Result<void> read_exact(std::span<char> buffer) const;
  // Writes every byte, or fails with the first error.
  Result<void> write_all(std::string_view bytes) const;

  // Listening sockets. wait_acceptable waits at most timeout_ms (0: only looks) and tells
  // whether a connection is waiting; accept takes one without ever blocking.
  Result<Address> local_address() const;
  Result<bool> wait_acceptable(int timeout_ms) const;
  Result<Socket> accept() const;

 private:
  Fd fd_;
  std::optional<Instant> deadline_;
};

// A TCP socket bound to 127.0.0.1 with a port the system chooses, listening.
Result<Socket> listen_loopback(int backlog);

// Connects to the address, waiting at most `timeout` (errc::timed_out after it).
Result<Socket> connect(const Address& address, std::chrono::milliseconds timeout);

}  // namespace platform::net

template <>
struct std::is_error_code_enum<platform::net::Error> : std::true_type {};
