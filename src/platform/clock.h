#pragma once
// Clocks and local time. Local time follows the TZ variable as it is at the moment of the
// call (tests pin zones with TZ).
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace platform::clock {

std::chrono::system_clock::time_point wall_now();
std::chrono::steady_clock::time_point mono_now();

// The time from 1970-01-01 UTC to a wall-clock reading. kiv stores instants as epoch
// seconds and counts deadlines from them, so a reading before 1970 stops the program
// with "System clock before UNIX epoch".
std::chrono::system_clock::duration since_epoch(std::chrono::system_clock::time_point at);
// The whole seconds of since_epoch(at) (the fraction dropped); the same stop.
std::int64_t epoch_seconds(std::chrono::system_clock::time_point at);
// epoch_seconds of the wall clock now.
std::int64_t now_epoch_seconds();

struct LocalTime {
  std::tm tm{};             // broken-down local time
  long offset_seconds = 0;  // local offset from UTC at that instant (east positive)
  std::int64_t nanoseconds = 0;
};

// The local time of a wall-clock instant.
LocalTime local_time(std::chrono::system_clock::time_point at);
LocalTime local_time_of_epoch(std::int64_t epoch_seconds);

// strftime-style formatting of a local time; besides strftime's own conversions,
// "%:z" gives the offset as +hh:mm.
std::string format(const LocalTime& t, std::string_view pattern);

// Every epoch second whose local time is the given wall-clock reading: none in a gap
// (clocks jumped forward), two in an overlap (clocks went back), one otherwise.
// month 1-12, day 1-31.
std::vector<std::int64_t> epochs_of_local(int year, int month, int day, int hour, int minute, int second);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// A duration as a number with its unit: "899.5s", "900s", "12ms", "1.5µs", "7ns". The
// largest unit that is at least one, the fraction only when it is not zero and without
// trailing zeros. `nanos` is below one second.
std::string duration_text(std::uint64_t secs, std::uint32_t nanos);
// The same for a std::chrono span; a negative one shows as "0ns".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace platform::clock
