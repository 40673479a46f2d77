// Timed reminders: firing the due ones, and the module's checks. The time specifications,
// the message body and the alarm file stand in the new_alarm_*.cpp files beside it.
#include "kiv/new_alarm.h"

#include "common/check_fixtures.h"
#include "common/delivery.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "selftest/env.h"

namespace kiv::new_alarm {
namespace {

// Stamps the moment of firing, read from the wall clock in local time with its offset as ±HH:MM,
// not the entry's due epoch, so a reminder that fires late shows when it went out.
std::string fired_body(std::string_view message) {
  const auto local = platform::clock::local_time(platform::clock::wall_now());
  return "TIMED PULSE (" + platform::clock::format(local, "%Y-%m-%dT%H:%M:%S%:z") +
         "): " + std::string(message);
}

}  // namespace

// Reads the clock once and hands that reading to the overload, which holds the whole rule.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
  return next_pulse_epoch(entries, now_epoch_secs());
}

// Only epochs strictly after now count: with now 100 and epochs {90, 150, 120}, 90 is skipped and
// 120 is returned. An entry due exactly at now is past here, matching the split in
// fire_expired_inline, so a due entry is never announced as the next pulse; an empty or all-past
// list gives no value.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries, std::int64_t now) {
  std::optional<std::int64_t> next;
  for (const auto& entry : entries)
    if (entry.epoch > now && (!next || entry.epoch < *next)) next = entry.epoch;
  return next;
}

// Reads the clock once and delivers through deliver_to_perch.
FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view self_id) {
  return fire_expired_inline(entries, self_id, now_epoch_secs(), &common::delivery::deliver_to_perch);
}

// Walks the entries in input order, so due entries are delivered in that order and outstanding
// ones keep it too; the perch is both target and sender of each pulse.
FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view self_id,
                               std::int64_t now, const Deliver& deliver) {
  FireResult result;
  for (const auto& entry : entries) {
    // An entry due at exactly now fires: with now 100, epoch 100 fires and epoch 101 stays
    // outstanding.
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

// Delivers through deliver_to_perch.
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view self_id,
                          const std::filesystem::path& file) {
  drain_due_into_cache(cache, self_id, file, &common::delivery::deliver_to_perch);
}

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view self_id,
                          const std::filesystem::path& file, const Deliver& deliver) {
  // Returning before anything else means an empty cache reads no clock and never creates or
  // touches the alarm file.
  if (cache.empty()) return;
  // One reading serves both the split below and the firing, so every entry put in `due` also
  // counts as due inside fire_expired_inline and none of them comes back as outstanding.
  const std::int64_t now = now_epoch_secs();
  std::vector<AlarmEntry> due, outstanding;
  // Each side keeps the cache's order, so the file written back lists the outstanding entries as
  // they were loaded.
  for (const auto& entry : cache) (entry.epoch > now ? outstanding : due).push_back(entry);
  // With nothing due the file is not rewritten, even if it has changed since the cache was loaded.
  if (due.empty()) return;
  // The cache is what the caller last loaded; its outstanding entries replace the file
  // without a fresh read. Only a write that is made takes the due ones out of the file,
  // and only what left the file fires: fired before a write that failed, they would stay
  // in the file and fire again at the next load.
  if (!try_write_back(file, outstanding)) return;
  // The cache changes only after the write succeeds, so a failed write leaves cache and file as
  // they were.
  cache = std::move(outstanding);
  (void)fire_expired_inline(due, self_id, now, deliver);
}

}  // namespace kiv::new_alarm

namespace kiv::new_alarm::tests {
namespace {

// parse_time_spec reads the clock itself, so the check brackets it with a reading before and after
// and accepts any result in between: for "+30m" with readings 1000 and 1001 it accepts 2800 to
// 2801.
void require_relative_spec(std::string_view time_spec, std::int64_t seconds) {
  const std::int64_t before = now_epoch_secs();
  const auto at = selftest::require_ok(parse_time_spec(time_spec), "parse_time_spec");
  const std::int64_t after = now_epoch_secs();
  selftest::require(before + seconds <= at && at <= after + seconds,
                    std::string(time_spec) + " should give now + " + std::to_string(seconds) + ", got " +
                        std::to_string(at));
}

// Each text must be judged exactly as `expected` says; the message names the text that disagreed.
void require_mangled(std::initializer_list<std::string_view> texts, bool expected) {
  for (const auto text : texts)
    selftest::require(
        is_msys_mangled(text) == expected,
        platform::text::quoted(text) + (expected ? " should be refused as mangled" : " should be accepted"));
}

}  // namespace

// 30 minutes × 60 = 1800 seconds.
KIV_CHECK(parse_time_spec_relative_minutes) { require_relative_spec("+30m", 1800); }

// 1 × 3600 + 30 × 60 = 5400 seconds.
KIV_CHECK(parse_time_spec_relative_hours_minutes) { require_relative_spec("+1h30m", 5400); }

// Neither text matches a relative form or a date-time, so both give the error text.
KIV_CHECK(parse_time_spec_bad_returns_err) {
  selftest::require(!parse_time_spec("bad").has_value(), "\"bad\" should fail");
  selftest::require(!parse_time_spec("+xyz").has_value(), "\"+xyz\" should fail");
}

// Texts that start with one or two slashes are still accepted: no drive letter precedes them and
// none starts with a virtual root prefix.
KIV_CHECK(accepts_normal_reminder_text) {
  require_mangled({"Check if CI pipeline finished", "Review PR #42 before EOD",
                   "/wup-plan-phase 19 --research", "//wup-plan-phase 19"},
                  false);
}

// Both start with a drive letter and ":/" and hold a fragment: "wup-" in the first, "/qep:" in the
// second.
KIV_CHECK(rejects_drive_rooted_with_slash_command_fragment) {
  require_mangled({"C:/Users/me/wup-audit-uat", "C:/tmp/qep:live-foo"}, true);
}

// Each begins with one of the listed virtual roots.
KIV_CHECK(rejects_msys_virtual_roots) {
  require_mangled({"/usr/local/bin/foo", "/mingw64/bin/bar", "/c/Users/x"}, true);
}

// The Git install prefix counts after any drive letter, not only C.
KIV_CHECK(rejects_program_files_git_prefix) {
  require_mangled({"C:/Program Files/Git/wup-plan-phase 19", "D:/Program Files/Git/foo"}, true);
}

// The two words become the body joined by one blank; no message file is given.
KIV_CHECK(resolve_body_prefers_positional_over_file) {
  const auto body = selftest::require_ok(resolve_body({"hello", "world"}, std::nullopt), "resolve_body");
  selftest::require_eq(body, std::string("hello world"), "words joined by one blank");
}

KIV_CHECK(resolve_body_uses_file_when_positional_empty) {
  // The file's name is fixed, so self-test runs of the same user take turns at it. It is
  // made by the check itself, exclusively, in a folder that other users may write, and
  // read back through what was made: whatever stands at its name meanwhile, the body read
  // is the check's own text.
  const auto turn = selftest::lock_shared_names();
  const selftest::OwnedFile file(platform::fs::temp_dir() / "new_alarm_test_body.txt");
  selftest::require_ok(file.write("from file\n"), "write the message file");
  const auto body = resolve_body({}, file.through_descriptor());
  selftest::require_eq(selftest::require_ok(body, "resolve_body"), std::string("from file"),
                       "the file's text without its line feed");
  file.remove();
}

// A missing file fails the metadata lookup, so there are neither entries nor a time.
KIV_CHECK(load_with_mtime_missing_file_returns_empty) {
  selftest::TempDir tmp;
  const auto [entries, modified] = load_with_mtime(tmp.path() / "does_not_exist.json");
  selftest::require(entries.empty(), "a missing file has no entries");
  selftest::require(!modified.has_value(), "a missing file has no modification time");
}

// An empty list is written as the bare "[]", not through the pretty printer.
KIV_CHECK(write_back_empty_vec_writes_bracket_pair) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "empty.json";
  write_back(file, {});
  selftest::require_eq(selftest::require_ok(platform::fs::read_text(file), "read empty.json"),
                       std::string("[]"), "an empty list is written as []");
}

// The entries come back in the order they were written, each epoch with its own message.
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

// Both epochs lie before now, and an empty list has nothing to compare.
KIV_CHECK(next_pulse_epoch_none_when_all_expired) {
  const std::int64_t now = now_epoch_secs();
  selftest::require_eq(next_pulse_epoch({{now - 10, "past1"}, {now - 5, "past2"}}),
                       std::optional<std::int64_t>{}, "only past entries give none");
  selftest::require_eq(next_pulse_epoch({}), std::optional<std::int64_t>{}, "no entries give none");
}

// The past entry is ignored, and now + 500 beats now + 9999.
KIV_CHECK(next_pulse_epoch_returns_minimum_future) {
  const std::int64_t now = now_epoch_secs();
  selftest::require_eq(next_pulse_epoch({{now - 10, "past"}, {now + 500, "soon"}, {now + 9999, "later"}}),
                       std::optional<std::int64_t>{now + 500}, "the earliest future epoch");
}

// Uses the real delivery, addressed to a perch id made unique for this run.
KIV_CHECK(fire_expired_inline_splits_by_deadline) {
  const std::int64_t now = now_epoch_secs();
  const auto id = common::check_fixtures::unique_perch_id("new-alarm-fire-test");
  const auto [outstanding, fired] = fire_expired_inline({{now - 60, "past"}, {now + 3600, "future"}}, id);
  selftest::require_eq(fired, std::size_t{1}, "one entry was due");
  selftest::require_eq(outstanding.size(), std::size_t{1}, "one entry stays");
  selftest::require_eq(outstanding[0].message, std::string("future"), "the future entry stays");
  selftest::require_eq(outstanding[0].epoch, now + 3600, "with its epoch");
}

// The early return for an empty cache means the file is never created.
KIV_CHECK(drain_due_into_cache_empty_is_noop) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "noop.json";
  std::vector<AlarmEntry> cache;
  drain_due_into_cache(cache, "nobody", file);
  selftest::require(cache.empty(), "the cache stays empty");
  selftest::require(!platform::fs::exists(file), "no alarm file is created for an empty cache");
}

// Checks both sides of the drain: the cache keeps only the future entry, and the file text keeps
// it and drops the fired one.
KIV_CHECK(drain_due_into_cache_fires_and_persists_remaining) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "cache_drain.json";
  const std::int64_t now = now_epoch_secs();
  std::vector<AlarmEntry> cache{{now - 5, "fire-me"}, {now + 7200, "stay"}};
  drain_due_into_cache(cache, common::check_fixtures::unique_perch_id("new-alarm-drain-test"), file);
  selftest::require_eq(cache.size(), std::size_t{1}, "one entry stays in the cache");
  selftest::require_eq(cache[0].message, std::string("stay"), "the outstanding entry stays");
  const auto text = selftest::require_ok(platform::fs::read_text(file), "read cache_drain.json");
  selftest::require(text.find("stay") != std::string::npos, "the file keeps the outstanding entry");
  selftest::require(text.find("fire-me") == std::string::npos, "the file drops the fired entry");
}

}  // namespace kiv::new_alarm::tests
