#include "live/wrapper/lifecycle.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace live::wrapper::lifecycle;
using namespace std::chrono_literals;

// A fixed present: 1.7e9 seconds and a half after 1970 on the wall clock, and a monotonic
// clock one day after its own start.
const WallTime WALL = WallTime(std::chrono::seconds(1'700'000'000) + 500ms);
const Instant MONO = Instant(24h);
constexpr std::int64_t EPOCH = 1'700'000'000;

TEST(EpochOrZero, CountsWholeSecondsAndZeroBefore1970) {
  EXPECT_EQ(epoch_or_zero(WALL), EPOCH);
  EXPECT_EQ(epoch_or_zero(WallTime{}), 0);
  EXPECT_EQ(epoch_or_zero(WallTime(-1ns)), 0);
  EXPECT_EQ(epoch_or_zero(WallTime(-3600s)), 0);
}

TEST(EpochToInstant, PastEpochsMoveBackAndOthersGiveNow) {
  EXPECT_EQ(epoch_to_instant(EPOCH - 60, MONO, WALL), MONO - 60s);
  EXPECT_EQ(epoch_to_instant(EPOCH - 1, MONO, WALL), MONO - 1s);
  EXPECT_EQ(epoch_to_instant(EPOCH, MONO, WALL), MONO);
  EXPECT_EQ(epoch_to_instant(EPOCH + 1, MONO, WALL), MONO);
  EXPECT_EQ(epoch_to_instant(9'999'999'999, MONO, WALL), MONO);
  EXPECT_EQ(epoch_to_instant(std::numeric_limits<std::int64_t>::max(), MONO, WALL), MONO);
}

TEST(EpochToInstant, UnrepresentableInstantsGiveNow) {
  // The age itself overflows, and an age that no tick count can hold.
  EXPECT_EQ(epoch_to_instant(std::numeric_limits<std::int64_t>::min(), MONO, WALL), MONO);
  EXPECT_EQ(epoch_to_instant(EPOCH - 10'000'000'000, MONO, WALL), MONO);
  // An age that fits but reaches below the oldest instant.
  const Instant near_floor = Instant::min() + 10s;
  EXPECT_EQ(epoch_to_instant(EPOCH - 11, near_floor, WALL), near_floor);
  EXPECT_EQ(epoch_to_instant(EPOCH - 10, near_floor, WALL), Instant::min());
}

TEST(EpochToInstant, ClockBefore1970CountsAsEpochZero) {
  EXPECT_EQ(epoch_to_instant(-60, MONO, WallTime(-5s)), MONO - 60s);
  EXPECT_EQ(epoch_to_instant(0, MONO, WallTime(-5s)), MONO);
}

TEST(InstantToEpoch, SubtractsWholeElapsedSeconds) {
  EXPECT_EQ(instant_to_epoch(MONO, MONO, WALL), EPOCH);
  EXPECT_EQ(instant_to_epoch(MONO - 60s, MONO, WALL), EPOCH - 60);
  EXPECT_EQ(instant_to_epoch(MONO - 1999ms, MONO, WALL), EPOCH - 1);  // fraction dropped
  EXPECT_EQ(instant_to_epoch(MONO + 30s, MONO, WALL), EPOCH);         // future: none elapsed
  EXPECT_EQ(instant_to_epoch(MONO - 60s, MONO, WallTime(-5s)), -60);
}

TEST(InstantToEpoch, ExtremeInstantsDoNotOverflow) {
  const auto whole_range_secs = std::numeric_limits<std::uint64_t>::max() / 1'000'000'000;
  EXPECT_EQ(instant_to_epoch(Instant::min(), Instant::max(), WALL),
            EPOCH - static_cast<std::int64_t>(whole_range_secs));
}

TEST(Lifecycle, RoundTripOfAPastInstant) {
  const Instant earlier = MONO - 3600s;
  EXPECT_EQ(epoch_to_instant(instant_to_epoch(earlier, MONO, WALL), MONO, WALL), earlier);
}

}  // namespace
