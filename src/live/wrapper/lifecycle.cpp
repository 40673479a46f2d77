/*
 * Converts between epoch seconds and steady-clock instants through one pair of clock readings.
 * epoch_to_instant moves the monotonic now back by the epoch's age in seconds. instant_to_epoch
 * moves the epoch of the wall now back by the whole seconds elapsed. The short overloads read the
 * monotonic clock, then the wall clock, and pass both readings on. A result that cannot be
 * represented falls back to the present.
 */
#include "live/wrapper/lifecycle.h"

#include <limits>
#include <string>

#include "platform/clock.h"

namespace live::wrapper::lifecycle {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;
using Ticks = Instant::duration::rep;

// Steady-clock ticks in one second; with nanosecond ticks this is 1,000,000,000.
constexpr Ticks TICKS_PER_SECOND = duration_cast<Instant::duration>(seconds(1)).count();

}  // namespace

std::int64_t epoch_or_zero(WallTime now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return duration_cast<seconds>(since).count();
}

Instant epoch_to_instant(std::int64_t epoch) {
  const Instant mono = platform::clock::mono_now();
  return epoch_to_instant(epoch, mono, platform::clock::wall_now());
}

Instant epoch_to_instant(std::int64_t epoch, Instant mono_now, WallTime wall_now) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = epoch_or_zero(wall_now);
  // now >= 0, so only an epoch far below zero can push now - epoch past the range.
  if (epoch >= now) return mono_now;
  // Example: now is 100 and epoch is the int64 minimum; max + epoch is -1 and 100 exceeds it, so
  // now - epoch would overflow and the present instant is returned.
  if (epoch < 0 && now > max + epoch) return mono_now;
  const std::int64_t age = now - epoch;
  // The instant must be representable: age in ticks, and mono_now moved back by it.
  if (age > max / TICKS_PER_SECOND) return mono_now;
  const Ticks back = age * TICKS_PER_SECOND;
  const Ticks from = mono_now.time_since_epoch().count();
  // from - back must stay at or above the lowest tick count. The test is written as a comparison
  // so that it cannot overflow itself.
  if (from < std::numeric_limits<Ticks>::min() + back) return mono_now;
  return Instant(Instant::duration(from - back));
}

std::int64_t instant_to_epoch(Instant instant) {
  const Instant mono = platform::clock::mono_now();
  return instant_to_epoch(instant, mono, platform::clock::wall_now());
}

std::int64_t instant_to_epoch(Instant instant, Instant mono_now, WallTime wall_now) {
  const std::int64_t now = epoch_or_zero(wall_now);
  if (instant >= mono_now) return now;
  // The distance of two signed tick counts always fits an unsigned one.
  const auto elapsed = static_cast<std::uint64_t>(mono_now.time_since_epoch().count()) -
                       static_cast<std::uint64_t>(instant.time_since_epoch().count());
  // Only whole seconds count: 2.7 s elapsed moves the epoch back by 2.
  return now - static_cast<std::int64_t>(elapsed / static_cast<std::uint64_t>(TICKS_PER_SECOND));
}

}  // namespace live::wrapper::lifecycle

namespace live::wrapper::lifecycle::tests {
namespace {

// Absolute distance, so a check can compare two instants without knowing which one is later.
std::chrono::steady_clock::duration distance(Instant a, Instant b) { return a > b ? a - b : b - a; }

}  // namespace

KIV_CHECK(epoch_roundtrip_recent) {
  const Instant start = platform::clock::mono_now();
  const Instant back = epoch_to_instant(instant_to_epoch(start));
  const auto drift = duration_cast<seconds>(distance(start, back)).count();
  selftest::require(drift <= 2, "epoch roundtrip drift > 2s: " + std::to_string(drift) + "s");
}

KIV_CHECK(epoch_to_instant_future_epoch_returns_now) {
  // An epoch far in the future takes the epoch >= now branch and gives the present instant.
  const Instant got = epoch_to_instant(9999999999);
  const Instant now = platform::clock::mono_now();
  selftest::require(distance(now, got) < seconds(2), "future epoch should clamp to ~now");
}

}  // namespace live::wrapper::lifecycle::tests
