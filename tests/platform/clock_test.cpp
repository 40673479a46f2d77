#include "platform/clock.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fatal.h"
#include "selftest/env.h"

namespace {

namespace clock = platform::clock;

// Pins the local zone through TZ for one test and puts TZ back afterwards (the
// environment is the whole process's).
class LocalZone : public testing::Test {
 protected:
  void zone(const char* tz) { ASSERT_TRUE(platform::env::set("TZ", tz).has_value()); }

 private:
  selftest::EnvGuard guard_{"TZ"};
};

constexpr std::int64_t WINTER_NOON_UTC = 1705320000;  // 2024-01-15 12:00:00 UTC
constexpr std::int64_t SUMMER_NOON_UTC = 1721044800;  // 2024-07-15 12:00:00 UTC

TEST_F(LocalZone, FormatsLocalTimeAndOffsetOfTheZoneInForce) {
  const struct {
    const char* tz;
    std::int64_t epoch;
    const char* text;
  } cases[] = {
      {"Europe/Berlin", WINTER_NOON_UTC, "2024-01-15 13:00:00 +01:00 +0100 CET"},
      {"Europe/Berlin", SUMMER_NOON_UTC, "2024-07-15 14:00:00 +02:00 +0200 CEST"},
      {"UTC", WINTER_NOON_UTC, "2024-01-15 12:00:00 +00:00 +0000 UTC"},
      {"America/Los_Angeles", SUMMER_NOON_UTC, "2024-07-15 05:00:00 -07:00 -0700 PDT"},
      {"Asia/Kolkata", WINTER_NOON_UTC, "2024-01-15 17:30:00 +05:30 +0530 IST"},
  };
  for (const auto& c : cases) {
    zone(c.tz);  // each case changes TZ: every call must see the zone as it is now
    const auto t = clock::local_time_of_epoch(c.epoch);
    EXPECT_EQ(clock::format(t, "%Y-%m-%d %H:%M:%S %:z %z %Z"), c.text) << c.tz;
  }
}

TEST_F(LocalZone, FormatKeepsLiteralPercentSigns) {
  zone("Europe/Berlin");
  const auto t = clock::local_time_of_epoch(WINTER_NOON_UTC);
  EXPECT_EQ(clock::format(t, "%%:z %%%:z 100%%"), "%:z %+01:00 100%");
  EXPECT_EQ(clock::format(t, ""), "");
}

TEST_F(LocalZone, EpochsOfLocalInAGapAnOverlapAndOrdinaryTime) {
  zone("Europe/Berlin");
  // 2024-03-31 02:30 never happened (02:00 became 03:00); 2024-10-27 02:30 happened twice.
  EXPECT_EQ(clock::epochs_of_local(2024, 3, 31, 2, 30, 0), std::vector<std::int64_t>{});
  EXPECT_EQ(clock::epochs_of_local(2024, 10, 27, 2, 30, 0),
            (std::vector<std::int64_t>{1729989000, 1729992600}));
  EXPECT_EQ(clock::epochs_of_local(2024, 1, 15, 13, 0, 0), std::vector<std::int64_t>{WINTER_NOON_UTC});
  EXPECT_EQ(clock::epochs_of_local(2024, 3, 31, 3, 0, 0), std::vector<std::int64_t>{1711846800});
  zone("UTC");
  EXPECT_EQ(clock::epochs_of_local(2024, 3, 31, 2, 30, 0), std::vector<std::int64_t>{1711852200});
}

TEST_F(LocalZone, InstantsBefore1970RoundDownToTheSecond) {
  zone("UTC");
  const auto t = clock::local_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(-500)));
  EXPECT_EQ(clock::format(t, "%Y-%m-%d %H:%M:%S"), "1969-12-31 23:59:59");
  EXPECT_EQ(t.nanoseconds, 500'000'000);
  const auto u =
      clock::local_time(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'000'000'123)));
  EXPECT_EQ(clock::format(u, "%H:%M:%S"), "00:00:01");
  EXPECT_EQ(u.nanoseconds, 123);
}

// Every stored instant and deadline counts from 1970: the first nanosecond before it stops
// the program with the fixed text, 1970 itself is the epoch 0.
TEST(SinceEpoch, StopsOnAClockBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(clock::since_epoch(system_clock::time_point()), system_clock::duration::zero());
  EXPECT_EQ(clock::epoch_seconds(system_clock::time_point(milliseconds(1999))), 1);
  EXPECT_EQ(clock::epoch_seconds(system_clock::time_point(seconds(1714000000))), 1714000000);
  for (const auto before : {system_clock::duration(-1), duration_cast<system_clock::duration>(-seconds(1))}) {
    try {
      (void)clock::epoch_seconds(system_clock::time_point(before));
      ADD_FAILURE() << "a clock before 1970 must stop";
    } catch (const platform::FatalStop& stop) {
      EXPECT_TRUE(std::string(stop.what()).starts_with("System clock before UNIX epoch: ")) << stop.what();
    }
  }
  const auto now = clock::now_epoch_seconds();
  EXPECT_LE(now, clock::epoch_seconds(clock::wall_now()));
  EXPECT_GT(now, 1714000000);
}

TEST(DaysFromCivil, KnownDates) {
  const struct {
    int y;
    unsigned m, d;
    std::int64_t days;
  } cases[] = {
      {1970, 1, 1, 0}, {1969, 12, 31, -1}, {2000, 3, 1, 11017}, {2024, 2, 29, 19782}, {1600, 3, 1, -135080}};
  for (const auto& c : cases) EXPECT_EQ(clock::days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m;
}

// The seconds-and-nanoseconds form is held by the echo-fire duration's tests; a chrono
// span is split into it, and a negative one (a clock that stepped back) shows as none.
TEST(DurationText, ChronoSpansShowInTheirLargestUnit) {
  using namespace std::chrono_literals;
  const struct {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {-5ns, "0ns"},          {0ns, "0ns"},       {999ns, "999ns"}, {87us, "87µs"},
      {412'300us, "412.3ms"}, {1'050ms, "1.05s"}, {60s, "60s"},     {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(clock::duration_text(c.d), c.text) << c.d.count() << "ns";
}

}  // namespace
