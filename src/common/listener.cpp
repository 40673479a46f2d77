#include "common/listener.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "common/check_fixtures.h"
#include "common/id_validate.h"
#include "common/kivery.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "selftest/env.h"

namespace common::listener {
namespace {

constexpr int BACKLOG = 128;

platform::IoError io_error(std::error_code code) { return {code, code.message()}; }

platform::IoError invalid_data(std::string text) {
  return {make_error_code(platform::net::Error::invalid_data), std::move(text)};
}

std::uint32_t big_endian(const unsigned char (&b)[4]) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// to - from for a `to` after `from`, or the longest duration when that does not fit (only
// a `from` before the clock's zero can be that far from a later instant).
Instant::duration time_until(Instant to, Instant from) {
  const auto t = to.time_since_epoch();
  const auto f = from.time_since_epoch();
  if (f < Instant::duration::zero() && t > Instant::duration::max() + f) return Instant::duration::max();
  return t - f;
}

// t + d for a d of zero or more, or the latest instant when that does not fit.
Instant saturating_add(Instant t, Instant::duration d) {
  return t > Instant::max() - d ? Instant::max() : t + d;
}

// Whole milliseconds of the time-out, the fraction dropped, clamped to 0..INT_MAX: poll()
// takes a signed 32-bit count, and a longer cap would wrap into a negative (endless) wait.
std::uint32_t cap_ms(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return 0;
  if (timeout.count() > INT_MAX) return INT_MAX;
  return static_cast<std::uint32_t>(timeout.count());
}

}  // namespace

std::expected<std::string, platform::IoError> read_frame(const platform::net::Socket& stream) {
  unsigned char header[4];
  if (auto r = stream.read_exact({reinterpret_cast<char*>(header), sizeof header}); !r)
    return std::unexpected(io_error(r.error()));
  const std::uint32_t len = big_endian(header);
  if (len > MAX_FRAME_LEN)
    return std::unexpected(invalid_data("Message too large: " + std::to_string(len) + " bytes"));
  std::string payload(len, '\0');
  if (auto r = stream.read_exact(payload); !r) return std::unexpected(io_error(r.error()));
  if (!platform::text::is_valid_utf8(payload))
    return std::unexpected(invalid_data("stream did not contain valid UTF-8"));
  return payload;
}

std::expected<void, std::error_code> write_frame(const platform::net::Socket& stream,
                                                 std::string_view reply_to, std::string_view body) {
  // The reader refuses a payload that is not UTF-8: such a frame would be written, then
  // thrown away. The line feeds between the two keep each one's bytes apart, so the
  // payload is UTF-8 exactly when both are.
  if (!platform::text::is_valid_utf8(reply_to) || !platform::text::is_valid_utf8(body))
    return std::unexpected(make_error_code(platform::net::Error::invalid_data));
  // Header and payload go out in one buffer: the bytes are the same as writing them one
  // after the other, in one send instead of two.
  std::string frame(4, '\0');
  if (!reply_to.empty()) {
    frame += spool::REPLY_TO_PREFIX;  // the same reply-to line as a drained message
    frame += reply_to;
    frame += '\n';
  }
  frame += body;
  frame += '\n';
  const std::size_t len = frame.size() - 4;
  if (len > UINT32_MAX) return std::unexpected(std::make_error_code(std::errc::message_size));
  frame[0] = static_cast<char>(len >> 24);
  frame[1] = static_cast<char>(len >> 16);
  frame[2] = static_cast<char>(len >> 8);
  frame[3] = static_cast<char>(len);
  return stream.write_all(frame);
}

int wait_ms(Instant deadline, Instant now, std::optional<std::uint32_t> cap) {
  const std::int64_t cap_value = cap.value_or(DEFAULT_ACCEPT_TIMEOUT_MS);
  std::int64_t remaining = 0;
  if (deadline > now) {
    remaining = std::chrono::duration_cast<std::chrono::milliseconds>(time_until(deadline, now)).count();
    if (remaining > INT_MAX) remaining = INT_MAX;
  }
  const std::int64_t wait = std::min({remaining, cap_value, std::int64_t{INT_MAX}});
  return static_cast<int>(wait);
}

std::string debug_text(const BindError& error) {
  struct Cause {
    std::string operator()(const id_validate::InvalidId& e) const { return id_validate::debug_text(e); }
    std::string operator()(const std::error_code& e) const { return e.message(); }
    std::string operator()(const sqlite::Error& e) const { return e.message; }
  };
  const std::string cause = std::visit(Cause{}, error.cause);
  switch (error.step) {
    case BindError::Step::bind: return "Failed to bind TCP listener: " + cause;
    case BindError::Step::local_address: return "Failed to get local address: " + cause;
    case BindError::Step::register_address: return "Failed to register address: " + cause;
  }
  return cause;
}

std::expected<Listener, BindError> Listener::bind(std::string_view id,
                                                  std::chrono::milliseconds accept_timeout) {
  using Step = BindError::Step;
  // The id becomes a folder name under the kivery directory (the perch record that the
  // drop rewrites): "../x" or "/x" would lead outside it.
  if (auto valid = id_validate::validate_id(id); !valid)
    return std::unexpected(BindError{Step::bind, valid.error()});
  Listener l;
  l.kivery_dir_ = kivery::kivery_dir();
  l.info_path_ = kivery::info_file(id);
  auto socket = platform::net::listen_loopback(BACKLOG);
  if (!socket) return std::unexpected(BindError{Step::bind, socket.error()});
  auto address = socket->local_address();
  if (!address) return std::unexpected(BindError{Step::local_address, address.error()});
  if (auto r = registry::register_agent(id, address->text(), l.kivery_dir_); !r)
    return std::unexpected(BindError{Step::register_address, r.error()});
  l.id_ = std::string(id);
  l.accept_timeout_ms_ = cap_ms(accept_timeout);
  l.socket_ = std::move(*socket);
  l.disarmed_ = false;
  return l;
}

Listener::Listener(Listener&& other) noexcept
    : id_(std::move(other.id_)),
      kivery_dir_(std::move(other.kivery_dir_)),
      info_path_(std::move(other.info_path_)),
      accept_timeout_ms_(other.accept_timeout_ms_),
      socket_(std::move(other.socket_)),
      disarmed_(std::exchange(other.disarmed_, true)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    drop();
    id_ = std::move(other.id_);
    kivery_dir_ = std::move(other.kivery_dir_);
    info_path_ = std::move(other.info_path_);
    accept_timeout_ms_ = other.accept_timeout_ms_;
    socket_ = std::move(other.socket_);
    disarmed_ = std::exchange(other.disarmed_, true);
  }
  return *this;
}

Listener::~Listener() { drop(); }

void Listener::drop() {
  if (!disarmed_) {
    // The row goes before the record changes: once the record reads "BUSY", no sender
    // finds this address any more.
    (void)registry::unregister_agent(id_, kivery_dir_);
    if (auto text = types::read_info_file(info_path_)) {
      if (auto info = types::deserialize_info_json(*text)) {
        info->pid = types::PidText{"BUSY"};
        // Rewritten in place, never through a link in the record's place.
        (void)platform::fs::write_file(info_path_, types::serialize_info_json(*info));
      }
    }
  }
  socket_ = platform::net::Socket();
  disarmed_ = true;
}

std::optional<std::string> Listener::blocking_until(Instant deadline) {
  return blocking_until(deadline, platform::clock::mono_now());
}

std::optional<std::string> Listener::blocking_until(Instant deadline, Instant now) {
  const int wait = wait_ms(deadline, now, accept_timeout_ms_);
  auto ready = socket_.wait_acceptable(wait);
  if (!ready || !*ready) return std::nullopt;
  auto connection = socket_.accept();
  if (!connection) return std::nullopt;
  connection->set_deadline(saturating_add(now, std::chrono::milliseconds(wait) + FRAME_READ_TIMEOUT));
  auto payload = read_frame(*connection);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

}  // namespace common::listener

namespace common::listener::tests {
namespace {

// Binds, waits for a deadline that nobody connects before, and requires no message
// within `bound`. The current home is used only by the bind and the drop (the registry
// row comes and goes there), so the home lock is held for those two steps alone: the
// checks that point the home elsewhere run during the wait.
void expect_quiet_wait(std::string_view prefix, std::chrono::milliseconds accept_timeout,
                       std::chrono::steady_clock::duration deadline_offset, std::chrono::milliseconds bound,
                       std::string_view ending) {
  std::optional<Listener> listener;
  {
    selftest::HomeHold home(selftest::HomeUse::shared);
    auto bound_listener = Listener::bind(common::check_fixtures::unique_perch_id(prefix), accept_timeout);
    if (!bound_listener) selftest::fail("bind failed: " + debug_text(bound_listener.error()));
    listener.emplace(std::move(*bound_listener));
  }
  const auto start = platform::clock::mono_now();
  const auto got = listener->blocking_until(start + deadline_offset);
  const auto elapsed = platform::clock::mono_now() - start;
  {
    selftest::HomeHold home(selftest::HomeUse::shared);
    listener.reset();
  }
  selftest::require(!got.has_value(), "no connection was made, yet a message came: " + selftest::show(got));
  selftest::require(elapsed < bound,
                    "elapsed " + platform::clock::duration_text(elapsed) + std::string(ending));
}

}  // namespace

KIV_CHECK(blocking_until_respects_short_deadline) {
  using namespace std::chrono_literals;
  expect_quiet_wait("test-deadline-short", 500ms, 100ms, 350ms, " exceeds expected ~100ms + slack");
}

KIV_CHECK(blocking_until_past_deadline_is_immediate) {
  using namespace std::chrono_literals;
  expect_quiet_wait("test-deadline-past", 500ms, -50ms, 150ms, " should be near-zero");
}

KIV_CHECK(blocking_until_respects_long_deadline_capped_by_timeout) {
  using namespace std::chrono_literals;
  expect_quiet_wait("test-deadline-long", 150ms, 60s, 400ms, " exceeds base timeout + slack");
}

}  // namespace common::listener::tests
