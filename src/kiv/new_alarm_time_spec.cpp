// Timed reminders: the clock reading and the time specifications.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "kiv/new_alarm.h"
#include "platform/clock.h"

namespace kiv::new_alarm {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::string_view RELATIVE_FORMS = "expected +Nm, +Nh, or +NhMm";
constexpr std::string_view ABSOLUTE_FORMS =
    "expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";

// An optional single sign, then ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  // from_chars takes a leading "-" but not a "+".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// 128 bits hold every now + hours × 3600 + minutes × 60 of 64-bit parts exactly.
__extension__ using WideSeconds = __int128;

// now + hours × 3600 + minutes × 60, or nothing when that sum leaves the signed 64-bit
// range: a wrapped sum would schedule the reminder somewhere around 1970 or 292 billion
// years out. Only the whole sum counts; a part beyond the range that the other brings
// back is fine.
std::optional<std::int64_t> offset_from(std::int64_t now, std::int64_t hours, std::int64_t minutes) {
  const WideSeconds sum = WideSeconds{now} + WideSeconds{hours} * 3600 + WideSeconds{minutes} * 60;
  if (sum < std::numeric_limits<std::int64_t>::min() || sum > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(sum);
}

std::expected<std::int64_t, std::string> parse_relative(std::string_view time_spec, std::int64_t now) {
  const std::string_view rest = time_spec.substr(1);
  const std::string quoted_rest = "'" + std::string(rest) + "'";
  const auto invalid_minutes = [&] { return Failure("invalid minutes in " + quoted_rest); };
  const auto invalid_hours = [&] { return Failure("invalid hours in " + quoted_rest); };

  const std::size_t h = rest.find('h');
  if (h == std::string_view::npos) {
    if (!rest.ends_with('m'))
      return Failure("unrecognized time spec '+" + std::string(rest) + "': " + std::string(RELATIVE_FORMS));
    const auto minutes = parse_signed_decimal(rest.substr(0, rest.size() - 1));
    if (!minutes) return invalid_minutes();
    const auto at = offset_from(now, 0, *minutes);
    if (!at) return invalid_minutes();
    return *at;
  }

  const auto hours = parse_signed_decimal(rest.substr(0, h));
  if (!hours) return invalid_hours();
  const std::string_view after = rest.substr(h + 1);
  if (after.empty()) {
    const auto at = offset_from(now, *hours, 0);
    if (!at) return invalid_hours();
    return *at;
  }
  if (!time_spec.ends_with('m'))
    return Failure("unrecognized time spec " + quoted_rest + ": " + std::string(RELATIVE_FORMS));
  const auto minutes = parse_signed_decimal(after.substr(0, after.size() - 1));
  if (!minutes) return invalid_minutes();
  const auto at = offset_from(now, *hours, *minutes);
  // Out of range: the hours are to blame when they leave it already by themselves.
  if (!at) return offset_from(now, *hours, 0) ? invalid_minutes() : invalid_hours();
  return *at;
}

struct DateTime {
  int year, month, day, hour, minute, second;
};

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> DAYS{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[static_cast<std::size_t>(month - 1)];
}

// Reads exactly `count` ASCII digits from the front of `text`.
std::optional<int> take_digits(std::string_view& text, std::size_t count) {
  if (text.size() < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(count);
  return value;
}

bool take_char(std::string_view& text, std::string_view accepted) {
  if (text.empty() || accepted.find(text.front()) == std::string_view::npos) return false;
  text.remove_prefix(1);
  return true;
}

// Reads "YYYY-MM-DD<T>HH:MM:SS" from the front of `text`, a real calendar date with
// seconds 00-59; `separators` are the letters accepted between date and time.
std::optional<DateTime> take_date_time(std::string_view& text, std::string_view separators) {
  const auto year = take_digits(text, 4);
  if (!year || !take_char(text, "-")) return std::nullopt;
  const auto month = take_digits(text, 2);
  if (!month || !take_char(text, "-")) return std::nullopt;
  const auto day = take_digits(text, 2);
  if (!day || !take_char(text, separators)) return std::nullopt;
  const auto hour = take_digits(text, 2);
  if (!hour || !take_char(text, ":")) return std::nullopt;
  const auto minute = take_digits(text, 2);
  if (!minute || !take_char(text, ":")) return std::nullopt;
  const auto second = take_digits(text, 2);
  if (!second) return std::nullopt;
  const DateTime dt{*year, *month, *day, *hour, *minute, *second};
  if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month) ||
      dt.hour > 23 || dt.minute > 59 || dt.second > 59)
    return std::nullopt;
  return dt;
}

std::int64_t epoch_of_utc(const DateTime& dt) {
  return platform::clock::days_from_civil(dt.year, static_cast<unsigned>(dt.month),
                                          static_cast<unsigned>(dt.day)) *
             86400 +
         dt.hour * 3600 + dt.minute * 60 + dt.second;
}

// An RFC 3339 date-time: the fields, an optional fraction (dropped), then "Z" or a numeric
// offset "+HH:MM" / "-HH:MM", and nothing after it.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  const auto dt = take_date_time(text, "Tt");
  if (!dt) return std::nullopt;
  if (take_char(text, ".")) {
    const auto digits = std::min(text.find_first_not_of("0123456789"), text.size());
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
  }
  std::int64_t offset = 0;
  if (!take_char(text, "Zz")) {
    const bool negative = text.starts_with('-');
    if (!take_char(text, "+-")) return std::nullopt;
    const auto hours = take_digits(text, 2);
    if (!hours || *hours > 23 || !take_char(text, ":")) return std::nullopt;
    const auto minutes = take_digits(text, 2);
    if (!minutes || *minutes > 59) return std::nullopt;
    offset = (negative ? -1 : 1) * (*hours * 3600 + *minutes * 60);
  }
  if (!text.empty()) return std::nullopt;
  return epoch_of_utc(*dt) - offset;
}

// "%Y-%m-%dT%H:%M:%S" and nothing after it.
std::optional<DateTime> parse_local_form(std::string_view text) {
  const auto dt = take_date_time(text, "T");
  if (!dt || !text.empty()) return std::nullopt;
  return dt;
}

}  // namespace

std::int64_t now_epoch_secs(std::chrono::system_clock::time_point now) {
  return platform::clock::epoch_seconds(now);
}

std::int64_t now_epoch_secs() { return now_epoch_secs(platform::clock::wall_now()); }

std::expected<std::int64_t, std::string> parse_time_spec(std::string_view time_spec) {
  return parse_time_spec(time_spec, now_epoch_secs());
}

std::expected<std::int64_t, std::string> parse_time_spec(std::string_view time_spec, std::int64_t now) {
  // A relative time that fails never falls through to the absolute forms.
  if (time_spec.starts_with('+')) return parse_relative(time_spec, now);
  if (const auto instant = parse_rfc3339(time_spec)) return *instant;
  if (const auto local = parse_local_form(time_spec)) {
    const auto candidates = platform::clock::epochs_of_local(local->year, local->month, local->day,
                                                             local->hour, local->minute, local->second);
    // A wall time that the clocks skipped or passed twice names no single instant.
    if (candidates.size() != 1) return Failure("ambiguous local datetime '" + std::string(time_spec) + "'");
    return candidates.front();
  }
  return Failure("unrecognized time spec '" + std::string(time_spec) + "': " + std::string(ABSOLUTE_FORMS));
}

}  // namespace kiv::new_alarm
