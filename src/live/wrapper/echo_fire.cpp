/*
 * Decides whether the Stop hook's echo commune fires from the age of the idle hook's sentinel.
 * echo_fire_decision first asks whether any entry exists at the path. It then gets the age from
 * sentinel_age, which reads the creation time and only afterwards the clock, and compares that age
 * with the window; saturating_sub gives the time still to wait. The overloads without a Clock bind
 * the wall clock, so callers and checks go through one path. The checks write sentinels into a
 * temporary folder and try a zero window and a 900-second one.
 */
#include "live/wrapper/echo_fire.h"

#include "platform/clock.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace live::wrapper::echo_fire {
namespace {

// A borrow in saturating_sub moves one second, 1,000,000,000 nanoseconds, into the nanosecond
// field.
constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;

// `a - b` exactly in seconds and nanoseconds, or zero when b is the longer.
Duration saturating_sub(Duration a, Duration b) {
  // Past this line a > b, so when a.nanos < b.nanos the seconds of a are strictly larger and the
  // borrow below cannot wrap.
  if (a <= b) return {};
  if (a.nanos >= b.nanos) return {a.secs - b.secs, a.nanos - b.nanos};
  // Example: {10 s, 200 ns} - {3 s, 500 ns} borrows one second and gives {6 s, 999,999,700 ns}.
  // a.nanos + 10^9 stays below 2^32, so the sum fits the field.
  return {a.secs - b.secs - 1, a.nanos + NANOS_PER_SEC - b.nanos};
}

}  // namespace

std::string debug_text(Duration d) { return platform::clock::duration_text(d.secs, d.nanos); }

std::string debug_text(const EchoFireDecision& decision) {
  // The variant has only three alternatives, so whatever is neither Fire nor SkipNoSentinel is
  // SkipSentinelFresh, and std::get below cannot throw.
  if (std::holds_alternative<Fire>(decision)) return "Fire";
  if (std::holds_alternative<SkipNoSentinel>(decision)) return "SkipNoSentinel";
  return "SkipSentinelFresh { remaining: " + debug_text(std::get<SkipSentinelFresh>(decision).remaining) +
         " }";
}

std::optional<Duration> sentinel_age(const std::filesystem::path& path) {
  return sentinel_age(path, platform::clock::wall_now);
}

std::optional<Duration> sentinel_age(const std::filesystem::path& path, const Clock& now) {
  const auto created = platform::fs::creation_time(path);
  // No creation time means no age; echo_fire_decision turns this absent age into Fire.
  if (!created) return std::nullopt;
  // The clock after the file: read the other way round, a sentinel written in between
  // would look created after now, as old as can be.
  const Time at = now();
  if (*created > at) return LARGEST_AGE;
  // Example: a file created at 10:00:00.25 and read at 10:00:05 gives {4 s, 750,000,000 ns}.
  return Duration(at - *created);
}

EchoFireDecision echo_fire_decision(const std::filesystem::path& path, Duration window) {
  return echo_fire_decision(path, window, platform::clock::wall_now);
}

EchoFireDecision echo_fire_decision(const std::filesystem::path& path, Duration window, const Clock& now) {
  // Any entry counts as the sentinel, a folder as much as a file.
  if (!platform::fs::metadata(path)) return SkipNoSentinel{};
  const auto age = sentinel_age(path, now);
  // It was there a moment ago: it vanished between the two reads. The agent did go
  // idle, and an age that cannot be read must not hold the echo commune back.
  if (!age) return Fire{};
  // A zero window lets every age qualify, which is how the checks force Fire on a sentinel written
  // a moment ago.
  if (*age >= window) return Fire{};
  // Here the age is below the window, so remaining is never zero: a window of 900 s and an age of
  // 10 s leave 890 s.
  return SkipSentinelFresh{saturating_sub(window, *age)};
}

bool should_fire(const std::filesystem::path& path, Duration window) {
  // Both skip alternatives give false; a caller that needs the remaining wait calls
  // echo_fire_decision instead.
  return std::holds_alternative<Fire>(echo_fire_decision(path, window));
}

}  // namespace live::wrapper::echo_fire

namespace live::wrapper::echo_fire::tests {
namespace {

constexpr Duration ZERO{};
constexpr Duration WINDOW_900{std::chrono::seconds(900)};

std::filesystem::path write_sentinel(const selftest::TempDir& tmp) {
  // Named like the idle hook's sentinel and written empty; a failed write fails the check.
  auto sentinel = tmp.path() / ".more-done";
  selftest::require_ok(platform::fs::write_file(sentinel, ""), "write sentinel");
  return sentinel;
}

}  // namespace

KIV_CHECK(no_fire_when_sentinel_fresh) {
  selftest::TempDir tmp;
  const auto sentinel = write_sentinel(tmp);
  selftest::require(!should_fire(sentinel, WINDOW_900), "fresh sentinel must not fire");
}

KIV_CHECK(decision_fire_on_zero_window) {
  selftest::TempDir tmp;
  const auto sentinel = write_sentinel(tmp);
  selftest::require_eq(echo_fire_decision(sentinel, ZERO), EchoFireDecision{Fire{}});
}

KIV_CHECK(no_fire_when_sentinel_absent) {
  selftest::TempDir tmp;
  selftest::require(!should_fire(tmp.path() / ".more-done", WINDOW_900), "absent sentinel must not fire");
}

KIV_CHECK(decision_skip_no_sentinel_when_absent) {
  selftest::TempDir tmp;
  selftest::require_eq(echo_fire_decision(tmp.path() / ".more-done", WINDOW_900),
                       EchoFireDecision{SkipNoSentinel{}});
}

KIV_CHECK(fire_when_sentinel_stale_via_zero_window) {
  selftest::TempDir tmp;
  const auto sentinel = write_sentinel(tmp);
  selftest::require(should_fire(sentinel, ZERO), "zero window must fire");
}

KIV_CHECK(lifecycle_delete_then_recreate_resets_age) {
  selftest::TempDir tmp;
  const auto sentinel = write_sentinel(tmp);
  auto fires = [&](Duration window) {
    return std::holds_alternative<Fire>(echo_fire_decision(sentinel, window));
  };
  selftest::require(fires(ZERO), "ZERO window should fire when sentinel present");
  selftest::require_ok(platform::fs::remove_file(sentinel), "remove sentinel");
  selftest::require(!fires(ZERO), "sentinel absent → !Fire regardless of window");
  write_sentinel(tmp);
  // Removing the file and writing it again creates a new one, so its age starts over and the
  // 900-second window holds it back.
  selftest::require(!fires(WINDOW_900), "fresh sentinel within 15-min window should not fire");
  selftest::require(fires(ZERO), "ZERO window always fires when sentinel present");
}

KIV_CHECK(missing_sentinel_returns_skip_no_sentinel) {
  selftest::TempDir tmp;
  selftest::require_eq(echo_fire_decision(tmp.path() / ".more-done", WINDOW_900),
                       EchoFireDecision{SkipNoSentinel{}});
}

KIV_CHECK(sentinel_age_uses_creation_time_on_supported_fs) {
  selftest::TempDir tmp;
  const auto sentinel = write_sentinel(tmp);
  const auto age = sentinel_age(sentinel);
  if (!age) selftest::fail("sentinel_age returned None");
  selftest::require(*age < Duration(std::chrono::seconds(5)),
                    "sentinel just written, age should be < 5s, got " + debug_text(*age));
}

KIV_CHECK(decision_fire_when_sentinel_stale_via_zero_window) {
  selftest::TempDir tmp;
  const auto sentinel = write_sentinel(tmp);
  selftest::require_eq(echo_fire_decision(sentinel, ZERO), EchoFireDecision{Fire{}});
}

KIV_CHECK(decision_skip_sentinel_fresh_when_sentinel_just_written) {
  selftest::TempDir tmp;
  const auto sentinel = write_sentinel(tmp);
  const auto decision = echo_fire_decision(sentinel, WINDOW_900);
  const auto* fresh = std::get_if<SkipSentinelFresh>(&decision);
  if (!fresh) selftest::fail("expected SkipSentinelFresh, got " + debug_text(decision));
  // remaining lies in (0, window]: a file written a moment ago is younger than the window.
  selftest::require(fresh->remaining != ZERO, "remaining must be > 0");
  selftest::require(fresh->remaining <= WINDOW_900, "remaining must be <= window");
}

// Each static_assert pins a constant at compile time, so a changed value stops the build.
static_assert(ECHO_COMMUNE_WINDOW == std::chrono::minutes(15));
KIV_CONST(echo_commune_window_constant_is_15_min);

static_assert(PULSE_FLOOR_SECS == 60);
KIV_CONST(clamp_short_pulse_floor_is_60);

}  // namespace live::wrapper::echo_fire::tests
