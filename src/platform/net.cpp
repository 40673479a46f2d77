/*
 * Carries the network layer's own error codes, converts between Address and the system's socket
 * address structures, and runs stream sockets on non-blocking descriptors. Every read and write
 * first tries the transfer without waiting, and only on EAGAIN polls the descriptor, bounded by
 * the socket's deadline_, which spans the whole call rather than each wait. Listening is on IPv4
 * loopback only, at a port the kernel picks, and connect starts a non-blocking connect whose
 * result is read from SO_ERROR once the socket turns writable.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "platform/fd.h"

namespace platform::net {

// A value outside the Error enum falls through the switch to the generic text.
class ErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "net"; }
  std::string message(int code) const override {
    switch (static_cast<Error>(code)) {
      case Error::unexpected_eof: return "unexpected end of stream";
      case Error::invalid_data: return "invalid data";
    }
    return "unknown net error";
  }
};

// One object for the whole process: error_category compares by address, so every code made here
// must share it.
const std::error_category& error_category() {
  static const ErrorCategory category;
  return category;
}

std::error_code make_error_code(Error e) { return {static_cast<int>(e), error_category()}; }

// Conversions between Address and the system's socket address structures.
struct AddressAccess {
  // Any family but AF_INET6 is read as a sockaddr_in; ports arrive in network byte order and are
  // stored in host order.
  static Address from(const sockaddr_storage& storage) {
    Address a;
    if (storage.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
      a.v6_ = true;
      std::memcpy(a.bytes_.data(), &in6.sin6_addr, 16);
      a.port_ = ntohs(in6.sin6_port);
    } else {
      const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
      std::memcpy(a.bytes_.data(), &in4.sin_addr, 4);
      a.port_ = ntohs(in4.sin_port);
    }
    return a;
  }

  // The storage is zeroed first, so fields not set here, such as the IPv6 flow and scope, are
  // zero; the length returned is that of the structure filled, for bind or connect.
  static socklen_t to(const Address& a, sockaddr_storage& storage) {
    storage = {};
    if (a.v6_) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
      in6.sin6_family = AF_INET6;
      std::memcpy(&in6.sin6_addr, a.bytes_.data(), 16);
      in6.sin6_port = htons(a.port_);
      return sizeof in6;
    }
    auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
    in4.sin_family = AF_INET;
    std::memcpy(&in4.sin_addr, a.bytes_.data(), 4);
    in4.sin_port = htons(a.port_);
    return sizeof in4;
  }

  // The port is one to five digits, so the sum cannot overflow before the range check: "00080"
  // gives 80, and "65536" is refused.
  static std::optional<Address> parse(std::string_view host, std::string_view port, bool v6) {
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    // inet_pton takes only numeric forms (strict dotted quads for IPv4), never names.
    const std::string host_text(host);
    Address a;
    a.v6_ = v6;
    a.port_ = static_cast<std::uint16_t>(value);
    // The copy gives inet_pton the NUL-terminated text it needs; it writes 4 or 16 bytes into
    // bytes_.
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, host_text.c_str(), a.bytes_.data()) != 1) return std::nullopt;
    return a;
  }
};

namespace {

// poll()'s time-out for a deadline: -1 without one, 0 once it has passed, else the
// milliseconds left rounded up (so the wait never ends just short of the deadline),
// clamped to what poll takes.
int poll_timeout(std::optional<Instant> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - clock::mono_now();
  if (left <= Instant::duration::zero()) return 0;
  // For example, 1.5 ms left gives a time-out of 2.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until the descriptor is ready for `events` (or has an error or hang-up pending,
// which the next transfer reports), failing with errc::timed_out at the deadline.
Result<void> wait_ready(int fd, short events, std::optional<Instant> deadline) {
  for (;;) {
    const int timeout = poll_timeout(deadline);
    // The deadline is checked before each poll, so a descriptor that is ready only once the
    // deadline has passed still fails with timed_out.
    if (timeout == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n > 0) return {};
    // Timed out: the next turn finds the deadline passed.
  }
}

// POSIX allows the two to differ, so both are checked.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// For "[::1]:80" the first "]:" is at 4, giving host "::1" and port "80". Unbracketed text splits
// at its last colon and is read as IPv4 only, so "::1:80" is refused.
std::optional<Address> Address::parse(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return AddressAccess::parse(text.substr(1, close - 1), text.substr(close + 2), true);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return AddressAccess::parse(text.substr(0, colon), text.substr(colon + 1), false);
}

std::string Address::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), host, sizeof host);
  const std::string port = std::to_string(port_);
  return v6_ ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// Any 127.x.x.x address counts for IPv4; for IPv6 only ::1 itself does, not an IPv4-mapped
// loopback.
bool Address::is_loopback() const {
  if (!v6_) return bytes_[0] == 127;
  constexpr std::array<unsigned char, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == v6_loopback;
}

// An empty buffer succeeds at once. A peer that closes before the buffer is full gives
// unexpected_eof, and the bytes already read are left in the buffer.
Result<void> Socket::read_exact(std::span<char> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::recv(fd_.get(), buffer.data() + done, buffer.size() - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::unexpected(make_error_code(Error::unexpected_eof));
    if (errno == EINTR) continue;
    if (!would_block(errno)) return std::unexpected(last_error());
    if (auto ready = wait_ready(fd_.get(), POLLIN, deadline_); !ready) return ready;
  }
  return {};
}

// MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE; a partial send
// drops what was sent and tries the rest.
Result<void> Socket::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (!would_block(errno)) return std::unexpected(last_error());
    if (auto ready = wait_ready(fd_.get(), POLLOUT, deadline_); !ready) return ready;
  }
  return {};
}

// After listen_loopback this reports the port that the kernel chose.
Result<Address> Socket::local_address() const {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &len) != 0)
    return std::unexpected(last_error());
  return AddressAccess::from(storage);
}

// A negative time-out becomes a single poll that does not wait. After a signal the poll waits only
// for the time left, rounded up. The result is false on time-out, and also when poll reports the
// socket without POLLIN.
Result<bool> Socket::wait_acceptable(int timeout_ms) const {
  if (timeout_ms < 0) timeout_ms = 0;
  const auto deadline = clock::mono_now() + std::chrono::milliseconds(timeout_ms);
  for (int timeout = timeout_ms;; timeout = poll_timeout(deadline)) {
    pollfd p{fd_.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;  // a signal: wait out the rest
    if (n < 0) return std::unexpected(last_error());
    return n > 0 && (p.revents & POLLIN) != 0;
  }
}

// The accepted socket gets no SOCK_NONBLOCK; read_exact and write_all pass MSG_DONTWAIT, so each
// of their transfers still returns at once. EAGAIN from the listener reaches the caller as an
// error.
Result<Socket> Socket::accept() const {
  for (;;) {
    // The listening socket is non-blocking: a connection that vanished between the wait
    // and the accept gives EAGAIN instead of a hang.
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(Fd(fd));
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

Result<Socket> listen_loopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  Socket s{Fd(fd)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(last_error());
  if (::listen(fd, backlog) != 0) return std::unexpected(last_error());
  return s;
}

// The deadline is fixed before the socket exists and bounds the whole connect.
Result<Socket> connect(const Address& address, std::chrono::milliseconds timeout) {
  const auto deadline = clock::mono_now() + timeout;
  sockaddr_storage storage{};
  const socklen_t len = AddressAccess::to(address, storage);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  Socket s{Fd(fd)};
  // A connect can complete at once, for example on loopback.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), len) == 0) return s;
  // A non-blocking connect (also one interrupted by a signal) goes on in the background;
  // the socket turns writable once it has succeeded or failed.
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
  if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return std::unexpected(ready.error());
  int err = 0;
  socklen_t err_len = sizeof err;
  // SO_ERROR holds the connect's outcome, such as ECONNREFUSED, once the socket is writable.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return std::unexpected(last_error());
  if (err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  return s;
}

}  // namespace platform::net
