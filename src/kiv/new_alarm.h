#pragma once
// Timed reminders: time specifications, the message body, the alarm file and firing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/fs.h"
#include "platform/io_error.h"
#include "selftest/check.h"

namespace kiv::new_alarm {

struct AlarmEntry {
  std::int64_t epoch;
  std::string message;
  bool operator==(const AlarmEntry&) const = default;
};

// The wall clock as whole epoch seconds. Stops the program with "System clock before UNIX
// epoch" when the clock reads before 1970. The overload takes the clock reading.
std::int64_t now_epoch_secs();
std::int64_t now_epoch_secs(std::chrono::system_clock::time_point now);

// Epoch seconds of "+30m", "+2h", "+1h30m", an RFC 3339 date-time or a local
// "YYYY-MM-DDTHH:MM:SS"; a failure is the text to show the user. The clock is read once,
// first, whatever the form; the overload takes that reading as `now`.
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view time_spec);
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view time_spec, std::int64_t now);

// True when a message text looks like a path that an MSYS shell made out of what the user
// typed (a slash command turned into "C:/Program Files/Git/..."); such a text is refused.
bool is_msys_mangled(std::string_view text);

// The longest message file that is read: a reminder is a sentence or a page, and a
// longer text would not fit a listener's frame after a few of them.
inline constexpr std::size_t MESSAGE_FILE_MAX_BYTES = std::size_t{1} << 20;

// The alarm's message: the words joined by blanks when they hold more than white space,
// else the message file, else standard input (trailing line breaks removed from either).
// The message file may be any file that can be read (a pipe, /dev/stdin), and it and
// standard input give at most MESSAGE_FILE_MAX_BYTES: a longer text is refused as
// unreadable. A failure is the text to show the user. The overload takes the reader of
// standard input, which is only called when neither the words nor a file give the body.
using StdinReader = std::function<platform::fs::Result<std::string>()>;
std::expected<std::string, std::string> resolve_body(
    const std::vector<std::string>& words, const std::optional<std::filesystem::path>& message_file);
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                     const std::optional<std::filesystem::path>& message_file,
                                                     const StdinReader& read_stdin);

// The lenient read form: the elements that are objects with an integer `epoch` and a
// text `message`; everything else is skipped.
std::vector<AlarmEntry> alarm_entries_from_json(const nlohmann::ordered_json& value);
// The entries of an alarm file's text, by the same rule: none when it is not one JSON array
// with only white space around it (a byte order mark, or nesting deeper than the files'
// bound, included). No document is built: only the entries that are kept take memory.
std::vector<AlarmEntry> alarm_entries_from_text(std::string_view text);
nlohmann::ordered_json alarm_entries_to_json(const std::vector<AlarmEntry>& entries);

// The longest alarm file that is read: a perch's outstanding reminders are a handful of
// short texts; sixteen of the longest message files still fit.
inline constexpr std::size_t ALARM_FILE_MAX_BYTES = std::size_t{16} << 20;

// The entries of an alarm file and its modification time (absent when it could not be
// read). Never fails: a FIFO, a device or a file over ALARM_FILE_MAX_BYTES has no entries.
std::pair<std::vector<AlarmEntry>, std::optional<platform::fs::Time>> load_with_mtime(
    const std::filesystem::path& file);

// The text that an alarm file holds for `entries`: "[]" when empty, else two-space pretty
// JSON without a final line feed.
std::string alarm_file_text(const std::vector<AlarmEntry>& entries);

// Replaces the alarm file's content through a file of the writer's own, named after the
// sibling "<name>.tmp", and a rename, so a reader sees the old or the new content whole.
// Concurrent writers never wait for each other; the last rename wins. A text over
// ALARM_FILE_MAX_BYTES is not written: the file stays as it was. Best effort: failures
// are dropped.
void write_back(const std::filesystem::path& file, const std::vector<AlarmEntry>& entries);
// The same, with the failure: the step that failed and its path, or file_too_large for a
// text over the bound. On failure the file is as it was.
std::expected<void, platform::IoError> try_write_back(const std::filesystem::path& file,
                                                      const std::vector<AlarmEntry>& entries);

// The earliest epoch still ahead of now, if any. The overload takes now.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries);
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries, std::int64_t now);

// How a fired reminder leaves: target, sender, body.
using Deliver = std::function<void(std::string_view, std::string_view, std::string_view)>;

// What firing leaves: the outstanding entries in their order and how many fired.
struct FireResult {
  std::vector<AlarmEntry> outstanding;
  std::size_t fired = 0;
};

// Sends every due entry (epoch <= now) to the perch itself as "TIMED PULSE (<local time>):
// <message>", through delivery. The overload takes now and the delivery.
FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view self_id);
FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view self_id,
                               std::int64_t now, const Deliver& deliver);

// Fires the due entries of the caller's cache once the alarm file holds the outstanding
// ones: the outstanding entries are written back first, and only when that write is made
// do the due ones fire and leave the cache. A write that fails fires nothing and leaves
// the cache and the file as they were, so that the due entries fire at a later drain and
// a reminder fires once. An empty cache does nothing, not even a clock reading. The
// overload takes the delivery.
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view self_id,
                          const std::filesystem::path& file);
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view self_id,
                          const std::filesystem::path& file, const Deliver& deliver);

}  // namespace kiv::new_alarm

namespace kiv::new_alarm::tests {
extern const selftest::Check accepts_normal_reminder_text;
extern const selftest::Check drain_due_into_cache_empty_is_noop;
extern const selftest::Check drain_due_into_cache_fires_and_persists_remaining;
extern const selftest::Check fire_expired_inline_splits_by_deadline;
extern const selftest::Check load_with_mtime_missing_file_returns_empty;
extern const selftest::Check next_pulse_epoch_none_when_all_expired;
extern const selftest::Check next_pulse_epoch_returns_minimum_future;
extern const selftest::Check parse_time_spec_bad_returns_err;
extern const selftest::Check parse_time_spec_relative_hours_minutes;
extern const selftest::Check parse_time_spec_relative_minutes;
extern const selftest::Check rejects_drive_rooted_with_slash_command_fragment;
extern const selftest::Check rejects_msys_virtual_roots;
extern const selftest::Check rejects_program_files_git_prefix;
extern const selftest::Check resolve_body_prefers_positional_over_file;
extern const selftest::Check resolve_body_uses_file_when_positional_empty;
extern const selftest::Check write_back_empty_vec_writes_bracket_pair;
extern const selftest::Check write_back_roundtrips_via_load_with_mtime;
}  // namespace kiv::new_alarm::tests
