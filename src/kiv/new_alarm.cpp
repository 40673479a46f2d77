#include "kiv/new_alarm.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "common/delivery.h"
#include "common/json_text.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/text.h"
#include "selftest/env.h"

namespace kiv::new_alarm {
namespace {

using Failure = std::unexpected<std::string>;

// ---- Time specifications ----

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

// ---- Message body ----

std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

void strip_trailing_line_breaks(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

// ---- Alarm file ----

// The sibling that the new content is written to before it is renamed over the file.
std::filesystem::path temporary_sibling(const std::filesystem::path& file) {
  const std::filesystem::path name = file.filename();
  const std::string name_text = name.string();
  const bool usable_name =
      !name.empty() && name != "." && name != ".." && platform::text::is_valid_utf8(name_text);
  const std::filesystem::path parent = file.parent_path().empty() ? "." : file.parent_path();
  return parent / (usable_name ? name_text + ".tmp" : std::string("new_alarm.json.tmp"));
}

std::string fired_body(std::string_view message) {
  const auto local = platform::clock::local_time(platform::clock::wall_now());
  return "TIMED PULSE (" + platform::clock::format(local, "%Y-%m-%dT%H:%M:%S%:z") +
         "): " + std::string(message);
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

bool is_msys_mangled(std::string_view text) {
  static constexpr std::array<std::string_view, 3> DRIVE_FRAGMENTS{"wup-", "/qep:", "/claude"};
  static constexpr std::array<std::string_view, 5> ROOT_PREFIXES{"/usr/", "/mingw64/", "/mingw32/", "/c/",
                                                                 "/d/"};
  const std::string_view t = platform::text::trim_leading_white_space(text);
  if (t.size() < 3) return false;

  const bool ascii_letter = (t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z');
  if (ascii_letter && t[1] == ':' && t[2] == '/') {
    const std::string_view rest = t.substr(3);
    if (rest.starts_with("Program Files/Git/")) return true;
    std::string lowered(rest);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return std::any_of(DRIVE_FRAGMENTS.begin(), DRIVE_FRAGMENTS.end(),
                       [&](std::string_view f) { return lowered.find(f) != std::string::npos; });
  }
  return std::any_of(ROOT_PREFIXES.begin(), ROOT_PREFIXES.end(),
                     [&](std::string_view prefix) { return t.starts_with(prefix); });
}

std::expected<std::string, std::string> resolve_body(
    const std::vector<std::string>& words, const std::optional<std::filesystem::path>& message_file) {
  return resolve_body(words, message_file, &platform::fs::read_stdin_text);
}

std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                     const std::optional<std::filesystem::path>& message_file,
                                                     const StdinReader& read_stdin) {
  // Words that hold more than white space are the body as typed; nothing else is read.
  std::string joined = join_words(words);
  if (!platform::text::trim_white_space(joined).empty()) return joined;

  if (message_file) {
    const std::string shown = message_file->string();
    auto text = platform::fs::read_text(*message_file, MESSAGE_FILE_MAX_BYTES);
    if (!text)
      return Failure("NEW-ALARM-INVALID: cannot read message file " + shown + ": " + text.error().message());
    strip_trailing_line_breaks(*text);
    if (text->empty()) return Failure("NEW-ALARM-INVALID: message file " + shown + " is empty");
    return std::move(*text);
  }

  auto input = read_stdin();
  if (!input) return Failure("NEW-ALARM-INVALID: stdin read failed: " + input.error().message());
  strip_trailing_line_breaks(*input);
  if (input->empty())
    return Failure(
        "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or "
        "pipe on stdin.");
  return std::move(*input);
}

std::vector<AlarmEntry> alarm_entries_from_json(const nlohmann::ordered_json& value) {
  std::vector<AlarmEntry> entries;
  if (!value.is_array()) return entries;
  for (const auto& element : value) {
    if (!element.is_object()) continue;
    const auto epoch = element.find("epoch");
    const auto message = element.find("message");
    if (epoch == element.end() || message == element.end() || !message->is_string()) continue;
    if (const auto at = common::json_text::integer<std::int64_t>(*epoch))
      entries.push_back({*at, message->get<std::string>()});
  }
  return entries;
}

std::vector<AlarmEntry> alarm_entries_from_text(std::string_view text) {
  // Not JSON, not an array, or anything but white space around it: no entries.
  const auto value = common::json_text::parse(text);
  if (!value || !value->is_array()) return {};
  return alarm_entries_from_json(*value);
}

nlohmann::ordered_json alarm_entries_to_json(const std::vector<AlarmEntry>& entries) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& entry : entries)
    array.push_back(nlohmann::ordered_json{{"epoch", entry.epoch}, {"message", entry.message}});
  return array;
}

std::pair<std::vector<AlarmEntry>, std::optional<platform::fs::Time>> load_with_mtime(
    const std::filesystem::path& file) {
  if (!platform::fs::metadata(file)) return {{}, std::nullopt};
  std::optional<platform::fs::Time> modified;
  if (const auto meta = platform::fs::metadata(file)) modified = meta->modified;

  const auto text = platform::fs::read_text(file, ALARM_FILE_MAX_BYTES);
  if (!text) return {{}, modified};
  return {alarm_entries_from_text(*text), modified};
}

std::string alarm_file_text(const std::vector<AlarmEntry>& entries) {
  if (entries.empty()) return "[]";
  // A message that is not UTF-8 gets U+FFFD in place of its bad bytes, so that one damaged
  // message cannot cost the other reminders their place in the file.
  return alarm_entries_to_json(entries).dump(2, ' ', /*ensure_ascii=*/false,
                                             nlohmann::ordered_json::error_handler_t::replace);
}

void write_back(const std::filesystem::path& file, const std::vector<AlarmEntry>& entries) {
  // Another writer (the new-alarm command adding while a poll loop fires) uses the same
  // sibling: the lock keeps their bytes apart, so the rename moves one writer's whole text.
  (void)platform::file_lock::replace_through_sibling(file, temporary_sibling(file), alarm_file_text(entries));
}

std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
  return next_pulse_epoch(entries, now_epoch_secs());
}

std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries, std::int64_t now) {
  std::optional<std::int64_t> next;
  for (const auto& entry : entries)
    if (entry.epoch > now && (!next || entry.epoch < *next)) next = entry.epoch;
  return next;
}

FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view self_id) {
  return fire_expired_inline(entries, self_id, now_epoch_secs(), &common::delivery::deliver_to_perch);
}

FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view self_id,
                               std::int64_t now, const Deliver& deliver) {
  FireResult result;
  for (const auto& entry : entries) {
    if (entry.epoch > now) {
      result.outstanding.push_back(entry);
      continue;
    }
    // Fired whatever delivery achieves: it reports nothing, and a reminder fires once.
    deliver(self_id, self_id, fired_body(entry.message));
    ++result.fired;
  }
  return result;
}

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view self_id,
                          const std::filesystem::path& file) {
  drain_due_into_cache(cache, self_id, file, &common::delivery::deliver_to_perch);
}

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view self_id,
                          const std::filesystem::path& file, const Deliver& deliver) {
  if (cache.empty()) return;
  auto result = fire_expired_inline(cache, self_id, now_epoch_secs(), deliver);
  if (result.fired == 0) return;
  // The cache is what the caller last loaded; it replaces the file without a fresh read.
  cache = std::move(result.outstanding);
  write_back(file, cache);
}

}  // namespace kiv::new_alarm

namespace kiv::new_alarm::tests {
namespace {

void require_relative_spec(std::string_view time_spec, std::int64_t seconds) {
  const std::int64_t before = now_epoch_secs();
  const auto at = selftest::require_ok(parse_time_spec(time_spec), "parse_time_spec");
  const std::int64_t after = now_epoch_secs();
  selftest::require(
      before + seconds <= at && at <= after + seconds,
      std::string(time_spec) + " should give now + " + std::to_string(seconds) + ", got " + std::to_string(at));
}

// A perch id no other run or check uses: delivery leaves a spool for it in the current home.
std::string unique_perch_id(std::string_view stem) {
  const auto since = platform::clock::wall_now().time_since_epoch();
  return std::string(stem) + "-" + std::to_string(platform::process::current_pid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

void require_mangled(std::initializer_list<std::string_view> texts, bool expected) {
  for (const auto text : texts)
    selftest::require(
        is_msys_mangled(text) == expected,
        platform::text::quoted(text) + (expected ? " should be refused as mangled" : " should be accepted"));
}

}  // namespace

KIV_CHECK(parse_time_spec_relative_minutes) { require_relative_spec("+30m", 1800); }

KIV_CHECK(parse_time_spec_relative_hours_minutes) { require_relative_spec("+1h30m", 5400); }

KIV_CHECK(parse_time_spec_bad_returns_err) {
  selftest::require(!parse_time_spec("bad").has_value(), "\"bad\" should fail");
  selftest::require(!parse_time_spec("+xyz").has_value(), "\"+xyz\" should fail");
}

KIV_CHECK(accepts_normal_reminder_text) {
  require_mangled({"Check if CI pipeline finished", "Review PR #42 before EOD",
                   "/wup-plan-phase 19 --research", "//wup-plan-phase 19"},
                  false);
}

KIV_CHECK(rejects_drive_rooted_with_slash_command_fragment) {
  require_mangled({"C:/Users/me/wup-audit-uat", "C:/tmp/qep:live-foo"}, true);
}

KIV_CHECK(rejects_msys_virtual_roots) {
  require_mangled({"/usr/local/bin/foo", "/mingw64/bin/bar", "/c/Users/x"}, true);
}

KIV_CHECK(rejects_program_files_git_prefix) {
  require_mangled({"C:/Program Files/Git/wup-plan-phase 19", "D:/Program Files/Git/foo"}, true);
}

KIV_CHECK(resolve_body_prefers_positional_over_file) {
  const auto body = selftest::require_ok(resolve_body({"hello", "world"}, std::nullopt), "resolve_body");
  selftest::require_eq(body, std::string("hello world"), "words joined by one blank");
}

KIV_CHECK(resolve_body_uses_file_when_positional_empty) {
  const auto file = platform::fs::temp_dir() / "new_alarm_test_body.txt";
  selftest::require_ok(platform::fs::write_file(file, "from file\n"), "write the message file");
  const auto body = resolve_body({}, file);
  selftest::require_eq(selftest::require_ok(body, "resolve_body"), std::string("from file"),
                       "the file's text without its line feed");
  (void)platform::fs::remove_file(file);
}

KIV_CHECK(load_with_mtime_missing_file_returns_empty) {
  selftest::TempDir tmp;
  const auto [entries, modified] = load_with_mtime(tmp.path() / "does_not_exist.json");
  selftest::require(entries.empty(), "a missing file has no entries");
  selftest::require(!modified.has_value(), "a missing file has no modification time");
}

KIV_CHECK(write_back_empty_vec_writes_bracket_pair) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "empty.json";
  write_back(file, {});
  selftest::require_eq(selftest::require_ok(platform::fs::read_text(file), "read empty.json"),
                       std::string("[]"), "an empty list is written as []");
}

KIV_CHECK(write_back_roundtrips_via_load_with_mtime) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "roundtrip.json";
  write_back(file, {{1700000000, "first"}, {1700000100, "second"}});
  const auto [entries, modified] = load_with_mtime(file);
  selftest::require_eq(entries.size(), std::size_t{2}, "two entries read back");
  selftest::require_eq(entries[0].epoch, std::int64_t{1700000000}, "first epoch");
  selftest::require_eq(entries[0].message, std::string("first"), "first message");
  selftest::require_eq(entries[1].epoch, std::int64_t{1700000100}, "second epoch");
  selftest::require_eq(entries[1].message, std::string("second"), "second message");
  selftest::require(modified.has_value(), "a written file has a modification time");
}

KIV_CHECK(next_pulse_epoch_none_when_all_expired) {
  const std::int64_t now = now_epoch_secs();
  selftest::require_eq(next_pulse_epoch({{now - 10, "past1"}, {now - 5, "past2"}}),
                       std::optional<std::int64_t>{}, "only past entries give none");
  selftest::require_eq(next_pulse_epoch({}), std::optional<std::int64_t>{}, "no entries give none");
}

KIV_CHECK(next_pulse_epoch_returns_minimum_future) {
  const std::int64_t now = now_epoch_secs();
  selftest::require_eq(next_pulse_epoch({{now - 10, "past"}, {now + 500, "soon"}, {now + 9999, "later"}}),
                       std::optional<std::int64_t>{now + 500}, "the earliest future epoch");
}

KIV_CHECK(fire_expired_inline_splits_by_deadline) {
  const std::int64_t now = now_epoch_secs();
  const auto id = unique_perch_id("new-alarm-fire-test");
  const auto [outstanding, fired] = fire_expired_inline({{now - 60, "past"}, {now + 3600, "future"}}, id);
  selftest::require_eq(fired, std::size_t{1}, "one entry was due");
  selftest::require_eq(outstanding.size(), std::size_t{1}, "one entry stays");
  selftest::require_eq(outstanding[0].message, std::string("future"), "the future entry stays");
  selftest::require_eq(outstanding[0].epoch, now + 3600, "with its epoch");
}

KIV_CHECK(drain_due_into_cache_empty_is_noop) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "noop.json";
  std::vector<AlarmEntry> cache;
  drain_due_into_cache(cache, "nobody", file);
  selftest::require(cache.empty(), "the cache stays empty");
  selftest::require(!platform::fs::exists(file), "no alarm file is created for an empty cache");
}

KIV_CHECK(drain_due_into_cache_fires_and_persists_remaining) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "cache_drain.json";
  const std::int64_t now = now_epoch_secs();
  std::vector<AlarmEntry> cache{{now - 5, "fire-me"}, {now + 7200, "stay"}};
  drain_due_into_cache(cache, unique_perch_id("new-alarm-drain-test"), file);
  selftest::require_eq(cache.size(), std::size_t{1}, "one entry stays in the cache");
  selftest::require_eq(cache[0].message, std::string("stay"), "the outstanding entry stays");
  const auto text = selftest::require_ok(platform::fs::read_text(file), "read cache_drain.json");
  selftest::require(text.find("stay") != std::string::npos, "the file keeps the outstanding entry");
  selftest::require(text.find("fire-me") == std::string::npos, "the file drops the fired entry");
}

}  // namespace kiv::new_alarm::tests
