#include "kiv/new_alarm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child.h"
#include "../support/colliding_keys.h"
#include "../support/deep_json.h"
#include "../support/file_systems.h"
#include "../support/hostile_files.h"
#include "../support/rewrite_race.h"
#include "common/json_text.h"
#include "platform/env.h"
#include "platform/fatal.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "selftest/env.h"

namespace {

using kiv::new_alarm::AlarmEntry;
using platform::fs::read_text;

constexpr std::int64_t NOW = 1'700'000'000;
const std::string RELATIVE_FORMS = "': expected +Nm, +Nh, or +NhMm";
const std::string ABSOLUTE_FORMS =
    "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";

// Pins the local time zone for one test. The environment belongs to the whole process, so
// the guard puts the old TZ back afterwards.
class PinnedZone {
 public:
  explicit PinnedZone(const char* zone) { EXPECT_TRUE(platform::env::set("TZ", zone).has_value()); }

 private:
  selftest::EnvGuard guard_{"TZ"};
};

std::string time_spec_error(std::string_view time_spec, std::int64_t now = NOW) {
  const auto result = kiv::new_alarm::parse_time_spec(time_spec, now);
  if (result) return "accepted as " + std::to_string(*result);
  return result.error();
}

// ---- Time specifications ----

TEST(ParseTimeSpec, RelativeFormsCountFromNow) {
  const struct {
    const char* time_spec;
    std::int64_t offset;
  } cases[] = {
      {"+30m", 1800},    {"+2h", 7200},   {"+1h30m", 5400}, {"+0m", 0},     {"++5m", 300},    {"+-5m", -300},
      {"+1h-30m", 1800}, {"+-1h", -3600}, {"+0h0m", 0},     {"+007m", 420}, {"+1h+1m", 3660},
  };
  for (const auto& c : cases) {
    const auto at = kiv::new_alarm::parse_time_spec(c.time_spec, NOW);
    ASSERT_TRUE(at.has_value()) << c.time_spec << ": " << at.error();
    EXPECT_EQ(*at, NOW + c.offset) << c.time_spec;
  }
}

TEST(ParseTimeSpec, RelativeFailuresQuoteWhatTheyRefuse) {
  const struct {
    const char* time_spec;
    std::string error;
  } cases[] = {
      {"+", "unrecognized time spec '+" + RELATIVE_FORMS},
      {"+30", "unrecognized time spec '+30" + RELATIVE_FORMS},
      {"+30M", "unrecognized time spec '+30M" + RELATIVE_FORMS},
      {"+1H", "unrecognized time spec '+1H" + RELATIVE_FORMS},
      {"+xyz", "unrecognized time spec '+xyz" + RELATIVE_FORMS},
      {"+m", "invalid minutes in 'm'"},
      {"+xm", "invalid minutes in 'xm'"},
      {"+-m", "invalid minutes in '-m'"},
      {"+ 5m", "invalid minutes in ' 5m'"},
      {"+--5m", "invalid minutes in '--5m'"},
      {"+5m ", "unrecognized time spec '+5m " + RELATIVE_FORMS},
      {"+12345678901234567890m", "invalid minutes in '12345678901234567890m'"},
      {"+h", "invalid hours in 'h'"},
      {"+xh30m", "invalid hours in 'xh30m'"},
      // With hours, the message quotes the text without its plus sign.
      {"+1h30", "unrecognized time spec '1h30" + RELATIVE_FORMS},
      {"+1hm", "invalid minutes in '1hm'"},
      {"+1h2h3m", "invalid minutes in '1h2h3m'"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_spec_error(c.time_spec), c.error) << c.time_spec;
}

TEST(ParseTimeSpec, SumsOutsideTheSigned64BitRangeAreRefused) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  // 153722867280912930 minutes and 2562047788015215 hours are the largest that fit alone.
  EXPECT_EQ(kiv::new_alarm::parse_time_spec("+153722867280912930m", 0), MAX - 7);
  EXPECT_EQ(time_spec_error("+153722867280912930m"), "invalid minutes in '153722867280912930m'");
  EXPECT_EQ(time_spec_error("+153722867280912931m", 0), "invalid minutes in '153722867280912931m'");
  EXPECT_EQ(time_spec_error("+-153722867280912931m", 0), "invalid minutes in '-153722867280912931m'");
  EXPECT_EQ(kiv::new_alarm::parse_time_spec("+2562047788015215h", 0), MAX - 1807);
  EXPECT_EQ(time_spec_error("+2562047788015215h"), "invalid hours in '2562047788015215h'");
  EXPECT_EQ(time_spec_error("+2562047788015216h0m", 0), "invalid hours in '2562047788015216h0m'");
  EXPECT_EQ(kiv::new_alarm::parse_time_spec("+2562047788015215h30m", 0), MAX - 7);
  EXPECT_EQ(time_spec_error("+2562047788015215h31m", 0), "invalid minutes in '2562047788015215h31m'");
  EXPECT_EQ(time_spec_error("+-9223372036854775808h9223372036854775807m", 0),
            "invalid hours in '-9223372036854775808h9223372036854775807m'");
}

// Only the whole sum counts: the clock and the hours may leave the range when the minutes
// bring the sum back, and so may the hours alone.
TEST(ParseTimeSpec, SumsBackInsideTheRangeAreAccepted) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(kiv::new_alarm::parse_time_spec("+2562047788015215h-1000000000m", NOW),
            2562047788015215 * 3600 - 60'000'000'000 + NOW);
  EXPECT_EQ(kiv::new_alarm::parse_time_spec("+2562047788015216h-30m", 0), MAX - 7);
  EXPECT_EQ(kiv::new_alarm::parse_time_spec("+-2562047788015216h30m", 0), MIN + 8);
}

TEST(ParseTimeSpec, Rfc3339GivesTheInstantWhateverTheOffset) {
  constexpr std::int64_t AT = 1774798200;  // 2026-03-29T15:30:00Z
  for (const char* time_spec :
       {"2026-03-29T15:30:00Z", "2026-03-29T17:30:00+02:00", "2026-03-29T10:00:00-05:30",
        "2026-03-29T15:30:00.999Z", "2026-03-29t15:30:00z", "2026-03-29T15:30:00-00:00"}) {
    const auto at = kiv::new_alarm::parse_time_spec(time_spec, NOW);
    ASSERT_TRUE(at.has_value()) << time_spec << ": " << at.error();
    EXPECT_EQ(*at, AT) << time_spec;
  }
  EXPECT_EQ(kiv::new_alarm::parse_time_spec("1969-12-31T23:59:59.5Z", NOW), -1);
}

TEST(ParseTimeSpec, TextsOfNoFormGetTheAbsoluteMessage) {
  for (const char* time_spec :
       {"", "bad", "2026-03-29 15:30:00", " +30m", "2026-03-29T15:30", "2026-02-30T10:00:00",
        "2026-13-01T10:00:00", "2026-03-29T24:00:00", "2026-03-29T15:30:60Z", "2026-03-29T15:30:00Zjunk",
        "2026-03-29T15:30:00+2:00", "2026-03-29T15:30:00.Z", "26-03-29T15:30:00"})
    EXPECT_EQ(time_spec_error(time_spec),
              "unrecognized time spec '" + std::string(time_spec) + ABSOLUTE_FORMS)
        << time_spec;
}

TEST(ParseTimeSpec, LocalFormFollowsTheZone) {
  {
    PinnedZone zone("UTC");
    EXPECT_EQ(kiv::new_alarm::parse_time_spec("2026-03-29T15:30:00", NOW), 1774798200);
  }
  PinnedZone zone("Europe/Berlin");
  EXPECT_EQ(kiv::new_alarm::parse_time_spec("2026-03-29T15:30:00", NOW), 1774791000);  // CEST
  EXPECT_EQ(kiv::new_alarm::parse_time_spec("2026-01-15T12:00:00", NOW), 1768474800);  // CET
  EXPECT_EQ(kiv::new_alarm::parse_time_spec("2024-02-29T00:00:00", NOW), 1709161200);  // leap day
  // 02:30 is skipped on the spring morning and happens twice on the autumn one.
  for (const char* time_spec : {"2026-03-29T02:30:00", "2026-10-25T02:30:00"})
    EXPECT_EQ(time_spec_error(time_spec), "ambiguous local datetime '" + std::string(time_spec) + "'");
}

TEST(ParseTimeSpec, ReadsTheClockFirst) {
  // The overload without `now` reads the wall clock: a relative time lands near it.
  const auto before = kiv::new_alarm::now_epoch_secs();
  const auto at = kiv::new_alarm::parse_time_spec("+2h");
  ASSERT_TRUE(at.has_value());
  EXPECT_GE(*at, before + 7200);
  EXPECT_LE(*at, kiv::new_alarm::now_epoch_secs() + 7200);
}

TEST(NowEpochSecs, DropsTheFractionAndStopsBefore1970) {
  using std::chrono::system_clock;
  EXPECT_EQ(kiv::new_alarm::now_epoch_secs(system_clock::time_point(std::chrono::milliseconds(1999))), 1);
  EXPECT_EQ(kiv::new_alarm::now_epoch_secs(system_clock::time_point()), 0);
  try {
    kiv::new_alarm::now_epoch_secs(system_clock::time_point(std::chrono::seconds(-1)));
    FAIL() << "a clock before 1970 must stop";
  } catch (const platform::FatalStop& stop) {
    EXPECT_TRUE(std::string(stop.what()).starts_with("System clock before UNIX epoch: ")) << stop.what();
  }
}

// ---- Mangled message texts ----

TEST(IsMsysMangled, RecognisesShellRewrittenPaths) {
  const struct {
    const char* text;
    bool mangled;
  } cases[] = {
      {"Check if CI pipeline finished", false},
      {"/wup-plan-phase 19 --research", false},
      {"//wup-plan-phase 19", false},
      {"ab", false},
      {"", false},
      {"C:/", false},
      {"C:/Users/me/wup-audit-uat", true},
      {"C:/tmp/qep:live-foo", true},
      {"C:/Users/me/WUP-x", true},  // fragments match after lowering
      {"e:/x/CLAUDE/y", true},
      {"C:/Program Files/Git/x", true},
      {"c:/program files/git/x", false},    // the Git prefix is exact-case
      {"C:/x/Program Files/Git/y", false},  // and only at the start
      {"C:\\Program Files\\Git\\x", false},
      {"1:/Program Files/Git/x", false},
      {"C:/usr/local", false},  // a drive path never reaches the root rules
      {"/usr/local/bin/foo", true},
      {" /usr/x", true},
      {"\u3000\t/usr/x", true},  // any White_Space leads
      {"/mingw64/bin/bar", true},
      {"/mingw32/x", true},
      {"/mingw64", false},
      {"/c/Users/x", true},
      {"/d/x", true},
      {"/C/Users", false},
      {"/e/x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kiv::new_alarm::is_msys_mangled(c.text), c.mangled) << platform::text::quoted(c.text);
}

// ---- Message body ----

class ResolveBody : public ::testing::Test {
 protected:
  std::filesystem::path file(const char* name, std::string_view content) {
    const auto path = tmp.path() / name;
    EXPECT_TRUE(platform::fs::write_file(path, content).has_value());
    return path;
  }
  // A standard input that counts how often it is read.
  kiv::new_alarm::StdinReader stdin_of(std::string text) {
    return [this, text] {
      ++stdin_reads;
      return platform::fs::Result<std::string>(text);
    };
  }

  selftest::TempDir tmp;
  int stdin_reads = 0;
};

TEST_F(ResolveBody, WordsWinAsTyped) {
  const auto missing = tmp.path() / "missing.txt";
  EXPECT_EQ(kiv::new_alarm::resolve_body({"a"}, missing, stdin_of("in")), "a");
  EXPECT_EQ(kiv::new_alarm::resolve_body({" x ", "y\n"}, missing, stdin_of("in")), " x  y\n");
  EXPECT_EQ(stdin_reads, 0);
}

TEST_F(ResolveBody, BlankWordsFallBackToTheFile) {
  const auto path = file("body.txt", "line one\nline two\r\n");
  EXPECT_EQ(kiv::new_alarm::resolve_body({" ", ""}, path, stdin_of("in")), "line one\nline two");
  EXPECT_EQ(kiv::new_alarm::resolve_body({}, file("spaces.txt", "  \n"), stdin_of("in")), "  ");
  EXPECT_EQ(kiv::new_alarm::resolve_body({}, file("lead.txt", "\n\rx \r\n\n"), stdin_of("in")), "\n\rx ");
  EXPECT_EQ(stdin_reads, 0);
}

TEST_F(ResolveBody, FileFailures) {
  const auto empty = file("empty.txt", "\n\r\n\r");
  EXPECT_EQ(kiv::new_alarm::resolve_body({}, empty, stdin_of("in")).error(),
            "NEW-ALARM-INVALID: message file " + empty.string() + " is empty");
  const auto missing = tmp.path() / "missing.txt";
  EXPECT_EQ(
      kiv::new_alarm::resolve_body({}, missing, stdin_of("in")).error(),
      "NEW-ALARM-INVALID: cannot read message file " + missing.string() + ": No such file or directory");
  const auto latin1 = file("latin1.txt", "caf\xe9");
  EXPECT_TRUE(kiv::new_alarm::resolve_body({}, latin1, stdin_of("in"))
                  .error()
                  .starts_with("NEW-ALARM-INVALID: cannot read message file " + latin1.string() + ": "));
  EXPECT_EQ(stdin_reads, 0);
}

// The file a user names may be a pipe (`--message-file <(cmd)`), /dev/stdin or a device:
// it is read as a file is, waiting for a pipe's writer, and up to the same bound.
TEST_F(ResolveBody, MessageFileMayBeAPipeUpToTheBound) {
  const auto fifo = tmp.path() / "body.fifo";
  hostile::plant(hostile::Kind::fifo, fifo);
  std::thread writer([&] { hostile::write_to_fifo_reader(fifo, "from a pipe\n"); });
  EXPECT_EQ(kiv::new_alarm::resolve_body({}, fifo, stdin_of("in")), "from a pipe");
  writer.join();
  EXPECT_EQ(hostile::run_guarded([&] {
              stress::Pipe pipe;
              if (!stress::write_bytes(pipe.write_end(), "through /dev/stdin\n")) return false;
              pipe.close_write();
              if (::dup2(pipe.read_end(), STDIN_FILENO) < 0) return false;
              return kiv::new_alarm::resolve_body({}, std::filesystem::path("/dev/stdin"), stdin_of("in")) ==
                     "through /dev/stdin";
            }),
            "ok");

  const auto at_bound = file("at-bound.txt", std::string(kiv::new_alarm::MESSAGE_FILE_MAX_BYTES, 'x'));
  EXPECT_EQ(kiv::new_alarm::resolve_body({}, at_bound, stdin_of("in"))->size(),
            kiv::new_alarm::MESSAGE_FILE_MAX_BYTES);
  const std::string too_large = std::make_error_code(std::errc::file_too_large).message();
  const auto over = file("over.txt", std::string(kiv::new_alarm::MESSAGE_FILE_MAX_BYTES + 1, 'x'));
  for (const auto& path : {over, std::filesystem::path("/dev/zero")}) {
    EXPECT_EQ(hostile::run_guarded([&] {
                return kiv::new_alarm::resolve_body({}, path, stdin_of("in")) ==
                       std::unexpected("NEW-ALARM-INVALID: cannot read message file " + path.string() + ": " +
                                       too_large);
              }),
              "ok")
        << path;
  }
  EXPECT_EQ(stdin_reads, 0);
}

// Standard input takes the message file's bound: /dev/zero there is refused at once,
// within a memory bound, not read until memory runs out.
TEST_F(ResolveBody, StandardInputTakesTheSameBound) {
  const std::string too_large = std::make_error_code(std::errc::file_too_large).message();
  EXPECT_EQ(hostile::run_guarded(
                [&] {
                  const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
                  if (zero < 0 || ::dup2(zero, STDIN_FILENO) < 0) return false;
                  return kiv::new_alarm::resolve_body({}, std::nullopt) ==
                         std::unexpected("NEW-ALARM-INVALID: stdin read failed: " + too_large);
                },
                {.memory = 64u << 20}),
            "ok");
}

TEST_F(ResolveBody, StandardInputComesLast) {
  EXPECT_EQ(kiv::new_alarm::resolve_body({}, std::nullopt, stdin_of("piped\r\n")), "piped");
  EXPECT_EQ(kiv::new_alarm::resolve_body({""}, std::nullopt, stdin_of("\n\n")).error(),
            "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, "
            "or pipe on stdin.");
  EXPECT_EQ(stdin_reads, 2);
  const kiv::new_alarm::StdinReader broken = [] {
    return platform::fs::Result<std::string>(
        std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence)));
  };
  EXPECT_EQ(kiv::new_alarm::resolve_body({}, std::nullopt, broken).error(),
            "NEW-ALARM-INVALID: stdin read failed: " +
                std::make_error_code(std::errc::illegal_byte_sequence).message());
}

// ---- Alarm file ----

using testing_support::names_in;

class AlarmFile : public ::testing::Test {
 protected:
  std::filesystem::path path(const char* name) const { return tmp.path() / name; }
  std::filesystem::path with(const char* name, std::string_view content) const {
    EXPECT_TRUE(platform::fs::write_file(path(name), content).has_value());
    return path(name);
  }
  selftest::TempDir tmp;
};

TEST_F(AlarmFile, WrittenFormIsPrettyJsonWithoutFinalLineFeed) {
  kiv::new_alarm::write_back(path("two.json"), {{1700000000, "first"}, {-3, "second"}});
  EXPECT_EQ(read_text(path("two.json")).value(),
            "[\n"
            "  {\n"
            "    \"epoch\": 1700000000,\n"
            "    \"message\": \"first\"\n"
            "  },\n"
            "  {\n"
            "    \"epoch\": -3,\n"
            "    \"message\": \"second\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(kiv::new_alarm::alarm_file_text({}), "[]");
}

TEST_F(AlarmFile, MessagesAreEscapedAndReadBackUnchanged) {
  const std::string message = "a\nb\"c\\d\x1f\x7f\t\u00e9\u4e2d\U0001F600";
  kiv::new_alarm::write_back(path("esc.json"), {{1, message}});
  const auto text = read_text(path("esc.json")).value();
  EXPECT_NE(text.find(R"("a\nb\"c\\d\u001f)"
                      "\x7f"
                      R"(\té中😀")"),
            std::string::npos)
      << text;
  const auto [entries, modified] = kiv::new_alarm::load_with_mtime(path("esc.json"));
  EXPECT_EQ(entries, (std::vector<AlarmEntry>{{1, message}}));
}

TEST_F(AlarmFile, AMessageThatIsNotUtf8CostsNoOtherEntry) {
  kiv::new_alarm::write_back(path("bad.json"), {{1, "ok"}, {2, "caf\xe9"}});
  const auto [entries, modified] = kiv::new_alarm::load_with_mtime(path("bad.json"));
  EXPECT_EQ(entries, (std::vector<AlarmEntry>{{1, "ok"}, {2, "caf\uFFFD"}}));
}

TEST_F(AlarmFile, ReaderKeepsOnlyQualifyingElementsInOrder) {
  const auto file = with("mixed.json", R"([{"epoch": 1.5, "message": "a"},
      {"epoch": "1700000000", "message": "b"}, {"epoch": 1700000000, "message": 7},
      {"epoch": 1700000000, "message": "d", "extra": true}, {"message": "e", "epoch": -3},
      {"epoch": 9223372036854775807, "message": "max"},
      {"epoch": 9223372036854775808, "message": "above"},
      {"epoch": -9223372036854775808, "message": "min"},
      {"epoch": 1e3, "message": "exp"}, {"epoch": 5}, {"message": "f"}, 3, "g", null, [] ])");
  const auto [entries, modified] = kiv::new_alarm::load_with_mtime(file);
  EXPECT_EQ(entries, (std::vector<AlarmEntry>{{1700000000, "d"},
                                              {-3, "e"},
                                              {std::numeric_limits<std::int64_t>::max(), "max"},
                                              {std::numeric_limits<std::int64_t>::min(), "min"}}));
  EXPECT_TRUE(modified.has_value());
}

// An alarm array may hold any well-formed JSON: numbers beyond a double and escaped lone
// surrogates cost only the elements that hold them in a way that disqualifies them, and the
// other reminders load and survive the write-back.
TEST_F(AlarmFile, ForeignValuesCostNoOtherEntry) {
  const auto file = with("foreign.json", R"([{"epoch": 1e400, "message": "huge"},
      {"epoch": 4000000000, "message": "keep"}, 1e400, -1e999, 123e45678, "\ud800",
      {"epoch": -1e999, "message": "negative huge"}, {"epoch": 123e45678, "message": "x"},
      {"epoch": 5, "message": "\udc00x"}, {"epoch": 6, "message": "\ud800\u0041"},
      {"extra": [1e400, "\udfff"], "epoch": 7, "message": "m"}])");
  const std::vector<AlarmEntry> wanted{{4000000000, "keep"}, {5, "\uFFFDx"}, {6, "\uFFFDA"}, {7, "m"}};
  auto [entries, modified] = kiv::new_alarm::load_with_mtime(file);
  EXPECT_EQ(entries, wanted);
  // The write-back keeps what was loaded; a drain that fires the past ones keeps the rest.
  kiv::new_alarm::write_back(file, entries);
  EXPECT_EQ(kiv::new_alarm::load_with_mtime(file).first, wanted);
  kiv::new_alarm::drain_due_into_cache(entries, "foreign", file, [](auto, auto, auto) {});
  EXPECT_EQ(kiv::new_alarm::load_with_mtime(file).first, (std::vector<AlarmEntry>{{4000000000, "keep"}}));
}

TEST_F(AlarmFile, MalformedFilesLoadAsNoEntriesWithTheirTime) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"object.json", R"({"epoch": 1, "message": "x"})"},
      {"numbers.json", "[1, 2]"},
      {"garbage.json", "[] x"},
      {"text.json", "not json"},
      {"empty.json", ""},
      {"latin1.json", "[{\"epoch\": 1, \"message\": \"caf\xe9\"}]"},
      {"bom.json", "\xEF\xBB\xBF[{\"epoch\": 1, \"message\": \"x\"}]"},
      // Only white space may follow the array: a NUL does not end the text.
      {"nul-tail.json", std::string("[{\"epoch\":4000000000,\"message\":\"m\"}]\0", 37) + "[1]"},
      {"nul-only.json", std::string("[{\"epoch\":4000000000,\"message\":\"m\"}]\0", 37)},
  };
  for (const auto& c : cases) {
    const auto [entries, modified] = kiv::new_alarm::load_with_mtime(with(c.name, c.content));
    EXPECT_TRUE(entries.empty()) << c.name;
    EXPECT_TRUE(modified.has_value()) << c.name;
  }
  const auto [entries, modified] = kiv::new_alarm::load_with_mtime(with("spaced.json", " \n[]\n "));
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(modified.has_value());
}

// Nesting deeper than the files' bound anywhere in the array makes the file malformed: no
// entries, but its time. Up to the bound the entries read. The deep member comes first in
// its entry, where the reader's document grows around it.
TEST_F(AlarmFile, NestingBeyondTheBoundIsMalformed) {
  const auto with_extra = [](const std::string& value) {
    return R"([{"extra": )" + value + R"(, "epoch": 1, "message": "a"}])";
  };
  const auto load = [&](const std::string& content) {
    return kiv::new_alarm::load_with_mtime(with("f.json", content));
  };
  constexpr int bound = common::json_text::MAX_DEPTH;
  EXPECT_EQ(load(with_extra(stress::nested_arrays(bound - 2))).first, (std::vector<AlarmEntry>{{1, "a"}}));
  EXPECT_EQ(load(with_extra(stress::nested_objects(bound - 2))).first, (std::vector<AlarmEntry>{{1, "a"}}));
  for (const auto& content :
       {with_extra(stress::nested_arrays(bound - 1)), with_extra(stress::nested_objects(bound - 1)),
        with_extra(stress::nested_arrays(100'000)), stress::nested_arrays(100'000)}) {
    const auto [entries, modified] = load(content);
    EXPECT_TRUE(entries.empty()) << content.size() << " bytes";
    EXPECT_TRUE(modified.has_value());
  }
}

// Files that cost a reader its memory or its time before: 500 levels with a repeated key
// at the bottom, 1 MiB and 16 MiB of it (gigabytes, then bad_alloc), and one object of
// 160,000 members (quadratic: over ten seconds). Each loads within a memory bound, and the
// real entry beside it stays. Whether the reading is linear in time is measured where the
// reader's own tests compare it with a baseline of the same run; here the time is only a
// guard against a reader that hangs, far beyond what a loaded machine takes.
TEST_F(AlarmFile, DeepRepeatsAndWideObjectsLoadInProportionToTheirSize) {
  const std::string entry = R"({"epoch": 4000000000, "message": "keep"})";
  std::string wide = "[" + entry + R"(, {"message": "wide")";
  for (int i = 0; i < 160'000; ++i) wide += ",\"" + std::to_string(i) + "\":0";
  wide += "}]";
  constexpr auto hang = std::chrono::minutes(10);
  const struct {
    const char* name;
    std::string content;
    hostile::Guard guard;
  } cases[] = {
      {"deep-1m.json",
       "[" + entry + "," + stress::nested_repeated_keys(500, std::size_t{1} << 20) + "]",
       {hang, std::size_t{64} << 20}},
      {"deep-16m.json",
       "[" + entry + "," + stress::nested_repeated_keys(500, (std::size_t{16} << 20) - 64) + "]",
       {hang, std::size_t{128} << 20}},
      {"wide.json", wide, {hang, std::size_t{512} << 20}},
      // Keys that share one value of the library's string hash: an index that hashed them
      // looked through all the others for each key (about 12 s for these 64,000).
      {"colliding.json",
       "[" + entry + "," + stress::object_of(stress::colliding_keys(64'000)) + "]",
       {hang, std::size_t{512} << 20}},
  };
  const std::vector<AlarmEntry> wanted{{4000000000, "keep"}};
  for (const auto& c : cases) {
    const auto file = with(c.name, c.content);
    EXPECT_EQ(
        hostile::run_guarded([&] { return kiv::new_alarm::load_with_mtime(file).first == wanted; }, c.guard),
        "ok")
        << c.name;
  }
}

// An alarm file costs what it keeps, whatever else it holds: 16 MiB of small values that
// are no entries took 8 (zeros) to 24 (empty texts) bytes of heap per byte of text while
// the whole document was built first. Each file is read under a bound of three times its
// size, the text that is read included. The bound is on memory alone: the time is only a
// guard against a reader that hangs, far beyond what a loaded machine takes (a reading
// takes seconds in the sanitizer builds, half a minute at a load of 80).
TEST_F(AlarmFile, SixteenMiBOfSmallValuesCostASmallMultipleOfTheirSize) {
  const std::string entry = R"({"epoch": 4000000000, "message": "keep"})";
  const std::vector<AlarmEntry> wanted{{4000000000, "keep"}};
  for (const std::string value : {R"("")", "{}", "0", "[]", R"({"x":""})", R"({"epoch":0})"}) {
    const std::size_t count = (kiv::new_alarm::ALARM_FILE_MAX_BYTES - entry.size() - 2) / (value.size() + 1);
    std::string text;
    text.reserve(kiv::new_alarm::ALARM_FILE_MAX_BYTES);
    text += "[";
    for (std::size_t i = 0; i < count; ++i) text.append(value).push_back(',');
    text += entry + "]";
    const auto file = with("small.json", text);
    EXPECT_EQ(hostile::run_guarded([&] { return kiv::new_alarm::load_with_mtime(file).first == wanted; },
                                   {std::chrono::minutes(10), 3 * text.size()}),
              "ok")
        << value;
  }
}

// The write-back goes through a file named after the sibling "tovarik.json.tmp", renamed
// over the alarm file: nothing stays beside it, also when the rename fails.
TEST_F(AlarmFile, WriteBackGoesThroughTheTmpSibling) {
  const auto file = with("tovarik.json", "old");
  {
    std::string renamed;
    const testing_support::BeforeNext look(testing_support::Call::rename, [&] {
      const auto entries = platform::fs::list_dir(tmp.path());
      for (const auto& entry : entries.value())
        if (entry.path != file) renamed = entry.path.filename();
    });
    kiv::new_alarm::write_back(file, {{5, "x"}});
    EXPECT_TRUE(renamed.starts_with("tovarik.json.tmp.")) << renamed;
  }
  EXPECT_EQ(kiv::new_alarm::load_with_mtime(file).first, (std::vector<AlarmEntry>{{5, "x"}}));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"tovarik.json"});

  // A rename that cannot replace the target leaves the target as it was, and nothing else.
  ASSERT_TRUE(platform::fs::create_dir(path("busy.json")).has_value());
  const auto failed = kiv::new_alarm::try_write_back(path("busy.json"), {{5, "x"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text.starts_with("rename " + path("busy.json.tmp.").string()))
      << failed.error().text;
  EXPECT_TRUE(platform::fs::is_directory(path("busy.json")));
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"busy.json", "tovarik.json"}));
}

TEST_F(AlarmFile, FilesThatAreNoRegularFilesLoadAsNoEntriesAtOnce) {
  for (const auto kind : hostile::ALL) {
    hostile::plant(kind, path("alarm.json"));
    EXPECT_EQ(hostile::run_guarded([&] {
                const auto [entries, modified] = kiv::new_alarm::load_with_mtime(path("alarm.json"));
                return entries.empty() && modified.has_value();
              }),
              "ok")
        << hostile::name(kind);
  }
  // A FIFO at the sibling's name is never opened: the write-back goes through and leaves it.
  const auto file = with("alarm.json", "[]");
  hostile::plant(hostile::Kind::fifo, path("alarm.json.tmp"));
  EXPECT_EQ(hostile::run_guarded([&] {
              kiv::new_alarm::write_back(file, {{5, "x"}});
              return true;
            }),
            "ok");
  EXPECT_EQ(read_text(file).value(), kiv::new_alarm::alarm_file_text({{5, "x"}}));
  EXPECT_EQ(platform::fs::metadata(path("alarm.json.tmp")).value().kind, platform::fs::Kind::other);
}

// A link planted at the sibling's name or at the alarm file itself is not written through:
// the file it points at, outside the folder, keeps its bytes, and the alarm file becomes a
// file of its own.
TEST_F(AlarmFile, WriteBackNeverWritesThroughALink) {
  selftest::TempDir outside_dir;
  const auto outside = outside_dir.path() / "precious";
  ASSERT_TRUE(platform::fs::write_file(outside, "kept").has_value());
  for (const char* at : {"tovarik.json.tmp", "tovarik.json"}) {
    std::filesystem::remove(path("tovarik.json"));
    std::filesystem::remove(path("tovarik.json.tmp"));
    std::filesystem::create_symlink(outside, path(at));
    kiv::new_alarm::write_back(path("tovarik.json"), {{5, "x"}});
    EXPECT_EQ(read_text(outside).value(), "kept") << "a link at " << at;
    EXPECT_FALSE(std::filesystem::is_symlink(path("tovarik.json"))) << "a link at " << at;
    EXPECT_EQ(kiv::new_alarm::load_with_mtime(path("tovarik.json")).first,
              (std::vector<AlarmEntry>{{5, "x"}}))
        << "a link at " << at;
  }
}

// A text that the reader would refuse (three reminders of a megabyte of control
// characters, six bytes each once escaped) is not written: the old file keeps every
// reminder it has.
TEST_F(AlarmFile, WriteBackOverTheReadersBoundLeavesTheOldFile) {
  const std::vector<AlarmEntry> old{{5, "short"}};
  kiv::new_alarm::write_back(path("tovarik.json"), old);
  const std::vector<AlarmEntry> huge(
      3, AlarmEntry{6, std::string(kiv::new_alarm::MESSAGE_FILE_MAX_BYTES, '\x01')});
  ASSERT_GT(kiv::new_alarm::alarm_file_text(huge).size(), kiv::new_alarm::ALARM_FILE_MAX_BYTES);
  kiv::new_alarm::write_back(path("tovarik.json"), huge);
  EXPECT_EQ(kiv::new_alarm::load_with_mtime(path("tovarik.json")).first, old);
  EXPECT_FALSE(platform::fs::exists(path("tovarik.json.tmp")));
}

// Nothing that stands where earlier versions kept the lock file (here a folder) keeps the
// write-back out: a fired reminder leaves the file and does not fire again.
TEST_F(AlarmFile, AnEntryAtTheOldLockPathDoesNotStopTheWriteBack) {
  const auto file = with("tovarik.json", kiv::new_alarm::alarm_file_text({{5, "due"}}));
  ASSERT_TRUE(platform::fs::create_dir(path("tovarik.json.lock")).has_value());
  std::vector<AlarmEntry> cache = kiv::new_alarm::load_with_mtime(file).first;
  int fired = 0;
  kiv::new_alarm::drain_due_into_cache(
      cache, "tovarik", file, [&](std::string_view, std::string_view, std::string_view) { ++fired; });
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(read_text(file).value(), "[]");
  EXPECT_TRUE(platform::fs::is_directory(path("tovarik.json.lock")));
}

TEST_F(AlarmFile, ModificationTimeAfter2262IsTheLatestTimeThereIs) {
  const auto file = with("late.json", "[]");
  using namespace std::chrono;
  const timespec times[2] = {{0, UTIME_OMIT}, {sys_days{2400y / 1 / 1}.time_since_epoch() / 1s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(kiv::new_alarm::load_with_mtime(file).second, platform::fs::Time::max());
}

TEST_F(AlarmFile, WriteBackIntoAMissingDirectoryWritesNothing) {
  kiv::new_alarm::write_back(path("gone") / "a.json", {{5, "x"}});
  EXPECT_FALSE(platform::fs::exists(path("gone")));
}

// One writer of 2,000 reminders and one of a single reminder rewrite one alarm file (the
// new-alarm command adding while a poll loop fires) while a reader loads it: every load
// must give the whole list of one of them.
class AlarmFileWriters : public ::testing::TestWithParam<stress::Writers> {};

TEST_P(AlarmFileWriters, NeverTearTheFile) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "tovarik.json";
  std::vector<AlarmEntry> many;
  for (int i = 0; i < 2000; ++i) many.push_back({NOW + i, "reminder " + std::to_string(i)});
  const std::vector<AlarmEntry> one{{NOW, "only"}};
  kiv::new_alarm::write_back(file, one);
  const auto write = [&](const std::vector<AlarmEntry>& entries) {
    return [&] {
      kiv::new_alarm::write_back(file, entries);
      return true;
    };
  };
  const auto outcome = stress::race_rewrites(GetParam(), 100, write(many), write(one), [&] {
    const auto entries = kiv::new_alarm::load_with_mtime(file).first;
    return entries == many || entries == one ? std::string() : std::to_string(entries.size()) + " entries";
  });
  EXPECT_EQ(outcome.torn, 0) << outcome.reads << " loads, the first bad one gave " << outcome.first_torn;
  EXPECT_TRUE(outcome.writers_ok);
  EXPECT_FALSE(platform::fs::exists(tmp.path() / "tovarik.json.tmp"));
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndProcesses, AlarmFileWriters,
                         ::testing::Values(stress::Writers::threads, stress::Writers::processes),
                         stress::writers_name);

// ---- Next epoch and firing ----

TEST(NextPulseEpoch, SmallestEpochStrictlyAfterNow) {
  using E = std::vector<AlarmEntry>;
  EXPECT_EQ(kiv::new_alarm::next_pulse_epoch(E{}, NOW), std::nullopt);
  EXPECT_EQ(kiv::new_alarm::next_pulse_epoch(E{{NOW, "due"}, {-5, "old"}}, NOW), std::nullopt);
  EXPECT_EQ(kiv::new_alarm::next_pulse_epoch(E{{NOW + 9, "b"}, {NOW + 1, "a"}, {NOW, "c"}}, NOW), NOW + 1);
}

struct Delivery {
  std::string target, sender, body;
};

class Firing : public ::testing::Test {
 protected:
  kiv::new_alarm::Deliver recorder() {
    return [this](std::string_view target, std::string_view sender, std::string_view body) {
      deliveries.push_back({std::string(target), std::string(sender), std::string(body)});
    };
  }
  std::vector<Delivery> deliveries;
};

// "TIMED PULSE (YYYY-MM-DDTHH:MM:SS" + offset + "): " + message.
void expect_pulse_body(const std::string& body, std::string_view offset, std::string_view message) {
  const std::string head = "TIMED PULSE (";
  const std::string tail = std::string(offset) + "): " + std::string(message);
  ASSERT_EQ(body.size(), head.size() + 19 + tail.size()) << body;
  EXPECT_TRUE(body.starts_with(head)) << body;
  EXPECT_TRUE(body.ends_with(tail)) << body;
  const std::string stamp = body.substr(head.size(), 19);
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(stamp[i], '-') << body;
  EXPECT_EQ(stamp[10], 'T') << body;
  for (std::size_t i : {13u, 16u}) EXPECT_EQ(stamp[i], ':') << body;
}

TEST_F(Firing, DueEntriesGoToThePerchItselfAndTheRestStay) {
  PinnedZone zone("UTC");
  const std::vector<AlarmEntry> entries{
      {NOW - 60, "past"}, {NOW + 1, "future"}, {NOW, "now"}, {-5, "negative"}, {NOW + 3600, "later"}};
  const auto [outstanding, fired] = kiv::new_alarm::fire_expired_inline(entries, "me-w1", NOW, recorder());
  EXPECT_EQ(fired, 3u);
  EXPECT_EQ(outstanding, (std::vector<AlarmEntry>{{NOW + 1, "future"}, {NOW + 3600, "later"}}));
  ASSERT_EQ(deliveries.size(), 3u);
  const char* messages[] = {"past", "now", "negative"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(deliveries[i].target, "me-w1");
    EXPECT_EQ(deliveries[i].sender, "me-w1");
    expect_pulse_body(deliveries[i].body, "+00:00", messages[i]);
  }
}

TEST_F(Firing, BodyCarriesTheLocalOffset) {
  PinnedZone zone("Asia/Kolkata");
  (void)kiv::new_alarm::fire_expired_inline({{0, "check CI"}}, "me", NOW, recorder());
  ASSERT_EQ(deliveries.size(), 1u);
  expect_pulse_body(deliveries[0].body, "+05:30", "check CI");
}

TEST_F(Firing, EmptyListFiresNothing) {
  const auto [outstanding, fired] = kiv::new_alarm::fire_expired_inline({}, "me", NOW, recorder());
  EXPECT_TRUE(outstanding.empty());
  EXPECT_EQ(fired, 0u);
  EXPECT_TRUE(deliveries.empty());
}

class Drain : public Firing {
 protected:
  selftest::TempDir tmp;
  const std::filesystem::path file = tmp.path() / "drain.json";
  const std::int64_t now = kiv::new_alarm::now_epoch_secs();
};

TEST_F(Drain, EmptyCacheTouchesNothing) {
  std::vector<AlarmEntry> cache;
  kiv::new_alarm::drain_due_into_cache(cache, "nobody", file, recorder());
  EXPECT_TRUE(cache.empty());
  EXPECT_FALSE(platform::fs::exists(file));
  EXPECT_TRUE(deliveries.empty());
}

TEST_F(Drain, NothingDueLeavesFileAndCacheAsTheyWere) {
  std::vector<AlarmEntry> cache{{now + 7200, "stay"}};
  kiv::new_alarm::drain_due_into_cache(cache, "me", file, recorder());
  EXPECT_FALSE(platform::fs::exists(file));  // a missing file stays missing

  ASSERT_TRUE(platform::fs::write_file(file, "not what the cache holds").has_value());
  kiv::new_alarm::drain_due_into_cache(cache, "me", file, recorder());
  EXPECT_EQ(read_text(file).value(), "not what the cache holds");
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 7200, "stay"}}));
  EXPECT_TRUE(deliveries.empty());
}

TEST_F(Drain, FiredEntriesLeaveCacheAndFile) {
  ASSERT_TRUE(platform::fs::write_file(file, "[]").has_value());
  std::vector<AlarmEntry> cache{{now - 5, "fire-me"}, {now + 7200, "stay"}};
  kiv::new_alarm::drain_due_into_cache(cache, "me", file, recorder());
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 7200, "stay"}}));
  EXPECT_EQ(read_text(file).value(), kiv::new_alarm::alarm_file_text(cache));
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_TRUE(deliveries[0].body.ends_with("): fire-me"));

  cache = {{now - 1, "a"}, {now - 2, "b"}};
  kiv::new_alarm::drain_due_into_cache(cache, "me", file, recorder());
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(read_text(file).value(), "[]");
}

// On every kind of home (one whose file system has no locks and no files without a name,
// one without hard links), the write-back writes: a due reminder fires once and leaves the
// file, the next loads fire nothing, and nothing is left beside the file.
TEST_F(Drain, OnEveryFileSystemADueReminderFiresOnce) {
  const std::vector<AlarmEntry> outstanding{{now + 7200, "stay"}};
  testing_support::on_each_file_system([&] {
    ASSERT_TRUE(platform::fs::write_file(
                    file, kiv::new_alarm::alarm_file_text({{now - 5, "fire-me"}, outstanding[0]}))
                    .has_value());
    deliveries.clear();
    for (int load = 0; load < 3; ++load) {
      auto cache = kiv::new_alarm::load_with_mtime(file).first;
      kiv::new_alarm::drain_due_into_cache(cache, "me", file, recorder());
    }
    EXPECT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(kiv::new_alarm::load_with_mtime(file).first, outstanding);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"drain.json"});
  });
}

// A write-back that cannot be made (here a full disk: a file size limit) fires nothing and
// leaves the cache and the file as they were; the due reminder fires at a later drain,
// once, and not again at the load after that.
TEST_F(Drain, AFailedWriteBackFiresNothingAndTheReminderFiresOnceLater) {
  const std::vector<AlarmEntry> entries{{now - 5, "fire-me"}, {now + 7200, std::string(100'000, 's')}};
  ASSERT_TRUE(platform::fs::write_file(file, kiv::new_alarm::alarm_file_text(entries)).has_value());
  stress::SharedCounters fired;
  EXPECT_EQ(hostile::run_guarded(
                [&] {
                  ::signal(SIGXFSZ, SIG_IGN);
                  const rlimit limit{64 << 10, 64 << 10};
                  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
                  auto cache = kiv::new_alarm::load_with_mtime(file).first;
                  kiv::new_alarm::drain_due_into_cache(
                      cache, "me", file, [&](auto, auto, auto) { fired.set_written(fired.written() + 1); });
                  return cache == entries;
                },
                {.time = std::chrono::seconds(30)}),
            "ok");
  EXPECT_EQ(fired.written(), 0) << "fired before the write-back that failed";
  EXPECT_EQ(kiv::new_alarm::load_with_mtime(file).first, entries);
  for (int load = 0; load < 2; ++load) {
    auto cache = kiv::new_alarm::load_with_mtime(file).first;
    kiv::new_alarm::drain_due_into_cache(cache, "me", file, recorder());
  }
  EXPECT_EQ(deliveries.size() + static_cast<std::size_t>(fired.written()), 1u) << "delivered more than once";
  EXPECT_EQ(kiv::new_alarm::load_with_mtime(file).first, (std::vector<AlarmEntry>{entries[1]}));
}

// Another user who may read the alarm folder (mode 0755) holds every lock that needs no
// more than that: a fired reminder still leaves the file.
TEST_F(Drain, AnotherUserCannotKeepAFiredReminderInTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_TRUE(platform::fs::write_file(file, "[]").has_value());
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto other = hostile::foreign_holder(tmp.path());
  ASSERT_TRUE(other.has_value());
  ASSERT_GT(other->locks, 0);
  std::vector<AlarmEntry> cache{{now - 5, "fire-me"}, {now + 7200, "stay"}};
  kiv::new_alarm::drain_due_into_cache(cache, "me", file, recorder());
  EXPECT_EQ(read_text(file).value(), kiv::new_alarm::alarm_file_text(cache));
}

// ---- The module's checks ----

// A message-file check that fails once it has made its file leaves the file for a look: it
// removes the file only after the body compared. Here the file can be made but no byte
// written into it (a file size limit of 0, in a child so that the limit stays there).
TEST(NewAlarmChecks, AFailedMessageFileCheckLeavesItsFile) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "new_alarm_test_body.txt";
  stress::Child child([&] {
    const rlimit nothing{0, 0};
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &nothing) != 0)
      ::_exit(stress::CHILD_FAILED);
    if (!platform::env::set("TMPDIR", tmp.path().string())) ::_exit(stress::CHILD_FAILED);
    try {
      kiv::new_alarm::tests::resolve_body_uses_file_when_positional_empty.body();
    } catch (const selftest::CheckFailure&) {
      ::_exit(0);
    }
    ::_exit(stress::CHILD_FAILED);
  });
  EXPECT_TRUE(child.exited_cleanly()) << "the check must fail on a file it cannot write";
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
