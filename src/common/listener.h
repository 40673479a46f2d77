#pragma once
// A perch's loopback listener and the one message frame that travels to it.
//
// Frame: a 4-byte big-endian payload length, then the payload (UTF-8). One frame per
// connection; the sender closes the connection after writing it. The payload is
// "__REPLY_TO__:" + reply-to id + "\n" + body + "\n", or body + "\n" without a reply-to id.
//
// A Listener binds 127.0.0.1 at a port the system chooses and records its address in the
// registry under the perch id; blocking_until takes at most one frame; destroying it
// removes the registry row and marks the perch record's pid "BUSY".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/id_validate.h"
#include "common/sqlite.h"
#include "platform/io_error.h"
#include "platform/net.h"
#include "selftest/check.h"

namespace common::listener {

using Instant = std::chrono::steady_clock::time_point;

// The largest payload the reader takes; a length equal to it is accepted.
inline constexpr std::uint32_t MAX_FRAME_LEN = 16'777'216;
// The cap of each wait when a listener has no accept time-out of its own.
inline constexpr std::uint32_t DEFAULT_ACCEPT_TIMEOUT_MS = 500;
// How long an accepted connection may take to deliver its frame, counted from the latest
// end of the wait (the call's start plus its wait), so that blocking_until returns within
// its wait plus this. A sender writes its frame at once, and even a 16 MiB frame crosses
// the loopback in a small part of it; a peer that connects and then stalls, or stops in
// the middle of a frame, is given up on.
inline constexpr std::chrono::seconds FRAME_READ_TIMEOUT{2};

// Reads one frame and returns its payload, or the stream's own error with its message. A
// length above MAX_FRAME_LEN is refused with platform::net::Error::invalid_data and
// "Message too large: N bytes" before any payload byte is read or allocated; a payload
// that is not UTF-8 with invalid_data and "stream did not contain valid UTF-8".
std::expected<std::string, platform::IoError> read_frame(const platform::net::Socket& stream);

// Writes one frame; neither flushes nor closes the stream. A reply-to id or body that is
// not valid UTF-8 is refused with platform::net::Error::invalid_data, and a payload of
// 2^32 bytes or more, which the 4-byte header cannot describe, with errc::message_size;
// either way nothing is written.
std::expected<void, std::error_code> write_frame(const platform::net::Socket& stream,
                                                 std::string_view reply_to, std::string_view body);

// The readiness wait of one blocking_until call, in milliseconds: the time left to the
// deadline (none once it has passed, the fraction of a millisecond dropped) but at most
// the cap (DEFAULT_ACCEPT_TIMEOUT_MS when absent), and never beyond what poll() takes.
// Any two instants give a wait, the clock's extremes included.
int wait_ms(Instant deadline, Instant now, std::optional<std::uint32_t> cap);

// Why Listener::bind failed: the step that failed and what it reported. Shown as the step's
// context and the cause's own text: "Failed to bind TCP listener: " with the refused id
// ("invalid perch id " and the quoted id) or the socket's error, "Failed to get local
// address: " with the socket's error, "Failed to register address: " with the registry's
// database message.
struct BindError {
  enum class Step { bind, local_address, register_address };
  Step step;
  std::variant<id_validate::InvalidId, std::error_code, sqlite::Error> cause;
  bool operator==(const BindError&) const = default;
};

std::string debug_text(const BindError& error);

class Listener {
 public:
  // Binds, in this order: the id's check (a valid perch id, else "Failed to bind TCP
  // listener: invalid perch id " and the quoted id, before anything is created), the
  // kivery directory (created when missing), the perch's info.json path, a socket
  // listening on 127.0.0.1:0 with a backlog of 128, its bound address, the registry row.
  // Fails with a BindError, shown as "Failed to bind TCP listener: ", "Failed to get local
  // address: " or "Failed to register address: " and the cause's text.
  // The accept time-out is kept in whole milliseconds; one too long for a readiness wait
  // (2^31 ms, about 24.8 days, or more) is clamped to the longest that fits.
  static std::expected<Listener, BindError> bind(std::string_view id,
                                                 std::chrono::milliseconds accept_timeout);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Unregisters first, then rewrites info.json in place with the pid "BUSY" when it exists
  // and parses; every failure is ignored. A moved-from listener does nothing.
  ~Listener();

  // One readiness wait of wait_ms(deadline, now, cap); when a connection is waiting, takes
  // exactly one and returns its frame's payload as received. Nothing on any failure.
  // A deadline that has passed still takes a connection that is already waiting. The frame
  // must come within FRAME_READ_TIMEOUT after the wait, counted from `now`, or by the
  // clock's last instant when that lies beyond it.
  std::optional<std::string> blocking_until(Instant deadline);
  std::optional<std::string> blocking_until(Instant deadline, Instant now);

  const std::string& id() const { return id_; }
  const std::filesystem::path& kivery_dir() const { return kivery_dir_; }
  const std::filesystem::path& info_path() const { return info_path_; }
  std::optional<std::uint32_t> accept_timeout_ms() const { return accept_timeout_ms_; }

 private:
  Listener() = default;
  void drop();

  std::string id_;
  std::filesystem::path kivery_dir_;
  std::filesystem::path info_path_;
  std::optional<std::uint32_t> accept_timeout_ms_;
  platform::net::Socket socket_;
  // Dropping a disarmed listener only closes its socket. Cleared by a successful bind,
  // set on a listener whose contents were moved away.
  bool disarmed_ = true;
};

}  // namespace common::listener

namespace common::listener::tests {
extern const selftest::Check blocking_until_past_deadline_is_immediate;
extern const selftest::Check blocking_until_respects_long_deadline_capped_by_timeout;
extern const selftest::Check blocking_until_respects_short_deadline;
}  // namespace common::listener::tests
