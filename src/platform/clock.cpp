#include "platform/clock.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "platform/env.h"
#include "platform/fatal.h"

namespace platform::clock {

std::chrono::system_clock::time_point wall_now() { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point mono_now() { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::duration since_epoch(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero())
    fatal("System clock before UNIX epoch", "the clock reads before 1970-01-01T00:00:00Z");
  return since;
}

std::int64_t epoch_seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch(at)).count();
}

std::int64_t now_epoch_seconds() { return epoch_seconds(wall_now()); }

LocalTime local_time_of_epoch(std::int64_t epoch_seconds) {
  LocalTime out;
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  {
    // tzset reads TZ from the environment: hold the environment's lock, and call it
    // every time because localtime_r does not notice a changed TZ by itself.
    auto held = env::lock();
    ::tzset();
    ::localtime_r(&t, &out.tm);
  }
  out.offset_seconds = out.tm.tm_gmtoff;
  return out;
}

LocalTime local_time(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  if (secs > since) secs -= seconds(1);  // floor for instants before 1970
  LocalTime out = local_time_of_epoch(secs.count());
  out.nanoseconds = duration_cast<nanoseconds>(since - secs).count();
  return out;
}

std::string format(const LocalTime& t, std::string_view pattern) {
  // Expand %:z ourselves; strftime does the rest.
  std::string pat;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 3, "%:z") == 0) {
      const long off = t.offset_seconds;
      const long a = off < 0 ? -off : off;
      char buf[32];
      std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
      pat += buf;
      i += 2;
    } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
      pat += "%%";
      ++i;
    } else {
      pat += pattern[i];
    }
  }
  std::string out(pat.size() * 4 + 64, '\0');
  // strftime may run tzset (and so read TZ) for the zone conversions: hold the lock.
  auto held = env::lock();
  for (;;) {
    const std::size_t n = std::strftime(out.data(), out.size(), pat.c_str(), &t.tm);
    if (n > 0 || pat.empty()) {
      out.resize(n);
      return out;
    }
    if (out.size() > 65536) return {};
    out.resize(out.size() * 2);
  }
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::vector<std::int64_t> epochs_of_local(int year, int month, int day, int hour, int minute, int second) {
  const std::int64_t naive =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      minute * 60 + second;
  // Any matching instant lies at naive minus an offset that is in force a day either side;
  // try the offsets seen around it and keep those that read back to the same fields.
  std::vector<long> offsets;
  for (std::int64_t probe : {naive - 86400, naive, naive + 86400}) {
    const long off = local_time_of_epoch(probe).offset_seconds;
    if (std::find(offsets.begin(), offsets.end(), off) == offsets.end()) offsets.push_back(off);
  }
  std::vector<std::int64_t> out;
  for (long off : offsets) {
    const std::int64_t candidate = naive - off;
    const std::tm tm = local_time_of_epoch(candidate).tm;
    if (tm.tm_year + 1900 == year && tm.tm_mon + 1 == month && tm.tm_mday == day && tm.tm_hour == hour &&
        tm.tm_min == minute && tm.tm_sec == second &&
        std::find(out.begin(), out.end(), candidate) == out.end())
      out.push_back(candidate);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// `whole` and, when not zero, the fraction `frac` / 10^digits without trailing zeros.
std::string decimal(std::uint64_t whole, std::uint32_t frac, std::size_t digits) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, digits - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  return out;
}

}  // namespace

std::string duration_text(std::uint64_t secs, std::uint32_t nanos) {
  if (secs > 0) return decimal(secs, nanos, 9) + "s";
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 6) + "ms";
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 3) + "µs";
  return std::to_string(nanos) + "ns";
}

std::string duration_text(std::chrono::nanoseconds d) {
  if (d < d.zero()) return duration_text(0, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return duration_text(static_cast<std::uint64_t>(whole.count()),
                       static_cast<std::uint32_t>((d - whole).count()));
}

}  // namespace platform::clock
