#pragma once
// Conversions between epoch seconds, as stored on disk, and monotonic instants, which the
// wrapper's timers use. A wall clock that reads before 1970 counts as epoch 0 here: these
// conversions steer timers and never stop the program.
#include <chrono>
#include <cstdint>

#include "selftest/check.h"

namespace live::wrapper::lifecycle {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Whole seconds from 1970 to `now`; 0 when `now` lies before 1970.
std::int64_t epoch_or_zero(WallTime now);

// The monotonic instant that lay `now - epoch` seconds ago. An epoch that is now or in
// the future, or so far back that no instant can stand for it, gives the present instant.
Instant epoch_to_instant(std::int64_t epoch);
Instant epoch_to_instant(std::int64_t epoch, Instant mono_now, WallTime wall_now);

// The current epoch less the whole seconds elapsed since `instant` (none for an instant
// in the future).
std::int64_t instant_to_epoch(Instant instant);
std::int64_t instant_to_epoch(Instant instant, Instant mono_now, WallTime wall_now);

}  // namespace live::wrapper::lifecycle

namespace live::wrapper::lifecycle::tests {
extern const selftest::Check epoch_roundtrip_recent;
extern const selftest::Check epoch_to_instant_future_epoch_returns_now;
}  // namespace live::wrapper::lifecycle::tests
