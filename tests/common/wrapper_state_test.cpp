#include "common/wrapper_state.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child.h"
#include "../support/deep_json.h"
#include "../support/file_systems.h"
#include "../support/hostile_files.h"
#include "../support/rewrite_race.h"
#include "common/json_text.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace common::wrapper_state {
// Failure output shows records in their debug form.
void PrintTo(const WrapperHandoffState& state, std::ostream* out) { *out << debug_text(state); }
}  // namespace common::wrapper_state

namespace {

using namespace common::wrapper_state;
namespace fs = platform::fs;
using State = WrapperHandoffState;

TEST(WrapperStateForm, IsTwoSpacePrettyJsonInFieldOrderWithoutFinalLineFeed) {
  EXPECT_EQ(render({"abc-123", 42, 1714000000}).value(),
            "{\n"
            "  \"session_uuid\": \"abc-123\",\n"
            "  \"gen\": 42,\n"
            "  \"last_fresh_launch_epoch\": 1714000000\n"
            "}");
  EXPECT_EQ(render({"q\"b\\n\n\x01/é", 4294967295u, INT64_MIN}).value(),
            "{\n"
            "  \"session_uuid\": \"q\\\"b\\\\n\\n\\u0001/é\",\n"
            "  \"gen\": 4294967295,\n"
            "  \"last_fresh_launch_epoch\": -9223372036854775808\n"
            "}");
}

TEST(WrapperStateForm, DebugTextNamesTheTypeAndEachField) {
  EXPECT_EQ(debug_text(State{"abc-123", 42, -5}),
            "WrapperHandoffState { session_uuid: \"abc-123\", gen: 42, last_fresh_launch_epoch: -5 }");
}

TEST(WrapperStateRead, FollowsTheReadingRules) {
  const State a{"a", 1, -5};
  const struct {
    std::string text;
    std::optional<State> want;
  } cases[] = {
      // Objects: any key order, other keys skipped whatever they hold.
      {R"({"gen": 1, "session_uuid": "a", "last_fresh_launch_epoch": -5, "extra": true})", a},
      {R"({"x": {"gen": 7, "gen": 8}, "last_fresh_launch_epoch": -5, "gen": 1, "session_uuid": "a", "x": null})",
       a},
      {R"({"\u0067en": 1, "session_uuid": "a", "last_fresh_launch_epoch": -5})", a},
      // Any well-formed JSON in the other keys; a lone surrogate in the kept text is U+FFFD.
      {R"({"gen": 1, "session_uuid": "a", "last_fresh_launch_epoch": -5, "x": [1e400, -1e999, 123e45678]})",
       a},
      {R"({"gen": 1, "session_uuid": "a", "last_fresh_launch_epoch": -5, "x": "\ud800\u0041\udc00x"})", a},
      {R"(["\ud800", 1, -5])", State{"\uFFFD", 1, -5}},
      {" \t\r\n{\"session_uuid\":\"a\",\"gen\":1,\"last_fresh_launch_epoch\":-5}\n ", a},
      // A field at most once, and all three of them.
      {R"({"gen": 1, "session_uuid": "a", "last_fresh_launch_epoch": -5, "gen": 1})", std::nullopt},
      {R"({"gen": 1, "session_uuid": "a", "last_fresh_launch_epoch": -5, "\u0067en": 1})", std::nullopt},
      {R"({"session_uuid": "a", "session_uuid": "a", "gen": 1, "last_fresh_launch_epoch": -5})",
       std::nullopt},
      {R"({"session_uuid": "a", "last_fresh_launch_epoch": -5})", std::nullopt},
      {R"({"session_uuid": "a", "gen": 1})", std::nullopt},
      {R"({"gen": 1, "last_fresh_launch_epoch": -5})", std::nullopt},
      // Arrays: exactly three values in field order.
      {R"(["a", 1, 2])", State{"a", 1, 2}},
      {R"(["a", 1])", std::nullopt},
      {R"(["a", 1, 2, 3])", std::nullopt},
      {R"([1, "a", 2])", std::nullopt},
      // Value types and ranges.
      {R"(["a", 4294967295, 9223372036854775807])", State{"a", 4294967295u, INT64_MAX}},
      {R"(["a", 0, -9223372036854775808])", State{"a", 0, INT64_MIN}},
      {R"(["a", 4294967296, 0])", std::nullopt},
      {R"(["a", -1, 0])", std::nullopt},
      {R"(["a", 1.0, 0])", std::nullopt},
      {R"(["a", 1e2, 0])", std::nullopt},
      {R"(["a", "1", 0])", std::nullopt},
      {R"(["a", null, 0])", std::nullopt},
      {R"(["a", 1, 9223372036854775808])", std::nullopt},
      {R"(["a", 1, -9223372036854775809])", std::nullopt},
      {R"(["a", 1, 0.5])", std::nullopt},
      {R"(["a", 1e400, 0])", std::nullopt},
      {R"(["a", 1, -1e999])", std::nullopt},
      {R"([5, 1, 0])", std::nullopt},
      {R"([null, 1, 0])", std::nullopt},
      // Anything else around or instead of the record.
      {R"(["a", 1, 2] x)", std::nullopt},
      {R"(["a", 1, 2] ["a", 1, 2])", std::nullopt},
      {std::string(R"(["a", 1, 2])") + '\0', std::nullopt},
      {std::string(R"({"session_uuid": "a", "gen": 1, "last_fresh_launch_epoch": -5})") + '\0' + "x",
       std::nullopt},
      {"\xEF\xBB\xBF[\"a\", 1, 2]", std::nullopt},
      {R"(/* c */ ["a", 1, 2])", std::nullopt},
      {"", std::nullopt},
      {R"("a")", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

// A record nested deeper than the files' bound is malformed: read, it is deleted and gives
// nothing. Up to the bound it reads.
TEST(WrapperStateRead, NestingBeyondTheBoundIsRefusedNotDeleted) {
  // The deep member first, where the reader's document grows around it.
  const auto with_extra = [](const std::string& value) {
    return R"({"extra":)" + value + R"(,"session_uuid":"a","gen":1,"last_fresh_launch_epoch":-5})";
  };
  constexpr int bound = common::json_text::MAX_DEPTH;
  EXPECT_EQ(parse(with_extra(stress::nested_arrays(bound - 1))), State({"a", 1, -5}));
  EXPECT_EQ(parse(with_extra(stress::nested_objects(bound - 1))), State({"a", 1, -5}));
  EXPECT_EQ(parse(with_extra(stress::nested_arrays(bound))), std::nullopt);
  EXPECT_EQ(parse(with_extra(stress::nested_objects(bound))), std::nullopt);
  selftest::TempDir tmp;
  const path target = tmp.path() / "wrapper-state.json";
  // As deep as a state file within its size bound can be: well-formed, only beyond the
  // reader's bound, so it is not read and stays, as an unreadable file does.
  ASSERT_TRUE(fs::write_file(target, with_extra(stress::nested_arrays(30'000))).has_value());
  EXPECT_EQ(load_and_delete(target), std::nullopt);
  EXPECT_TRUE(fs::exists(target));
  // The same depth with damage after it is malformed: read, and deleted.
  ASSERT_TRUE(fs::write_file(target, with_extra(stress::nested_arrays(30'000)) + ",").has_value());
  EXPECT_EQ(load_and_delete(target), std::nullopt);
  EXPECT_FALSE(fs::exists(target));
}

TEST(WrapperStateSibling, ReplacesTheExtensionWithJsonTmp) {
  const struct {
    const char* target;
    const char* sibling;
  } cases[] = {
      {"/d/wrapper-state.json", "/d/wrapper-state.json.tmp"},
      {"/d/state.txt", "/d/state.json.tmp"},
      {"/d/state", "/d/state.json.tmp"},
      {"/d/a.b.c", "/d/a.b.json.tmp"},
      {"/d/.hidden", "/d/.hidden.json.tmp"},
      {"state", "state.json.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(tmp_sibling(c.target), path(c.sibling)) << c.target;
}

using testing_support::names_in;

class WrapperStateFile : public ::testing::Test {
 protected:
  path at(const char* name) const { return tmp_.path() / name; }
  void put(const path& p, std::string_view bytes) { ASSERT_TRUE(fs::write_file(p, bytes).has_value()); }
  selftest::TempDir tmp_;
};

// A file at the sibling's name (left by an earlier version that wrote there, or put there
// by another user) is not in the writer's way: the target is replaced and the file stays.
TEST_F(WrapperStateFile, WriteReplacesAnExistingTargetWhateverStandsAtTheSiblingsName) {
  const path target = at("wrapper-state.json");
  put(target, "old");
  put(at("wrapper-state.json.tmp"), "left by an earlier version");
  ASSERT_TRUE(write_atomic(target, {"new", 2, 3}).has_value());
  EXPECT_EQ(fs::read_text(target).value(), render({"new", 2, 3}).value());
  EXPECT_EQ(fs::read_text(at("wrapper-state.json.tmp")).value(), "left by an earlier version");
}

TEST_F(WrapperStateFile, WriteGoesThroughTheJsonTmpSiblingForOtherExtensions) {
  const path target = at("state.txt");
  ASSERT_TRUE(write_atomic(target, {"s", 1, 1}).has_value());
  EXPECT_EQ(load_and_delete(target), State({"s", 1, 1}));
  EXPECT_FALSE(fs::exists(at("state.json.tmp")));
  EXPECT_FALSE(fs::exists(at("state.txt.tmp")));
}

// The error names the step that failed and its path; a failure leaves nothing of the
// write behind.
TEST_F(WrapperStateFile, FailedWriteReturnsTheErrorAndLeavesTheTarget) {
  auto missing_dir = write_atomic(at("absent") / "state.json", {"s", 1, 1});
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing_dir.error().text,
            "open the folder " + at("absent").string() + ": " + missing_dir.error().code.message());

  // The rename fails onto a non-empty directory, and the written file goes with it.
  const path target = at("busy.json");
  ASSERT_TRUE(fs::create_dir(target).has_value());
  put(target / "inside", "");
  const auto busy = write_atomic(target, {"s", 1, 1});
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().text.starts_with("rename " + at("busy.json.tmp").string() + "."))
      << busy.error().text;
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"busy.json"});
}

TEST_F(WrapperStateFile, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  const path target = at("wrapper-state.json");
  put(target, "old");
  auto written = write_atomic(target, {"\xff", 1, 1});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, std::errc::illegal_byte_sequence);
  EXPECT_EQ(fs::read_text(target).value(), "old");
  EXPECT_FALSE(fs::exists(at("wrapper-state.json.tmp")));
}

TEST_F(WrapperStateFile, LoadDeletesEveryReadableFileAndKeepsUnreadableOnes) {
  const struct {
    const char* name;
    const char* content;
    std::optional<State> want;
    bool stays;
  } cases[] = {
      {"reordered.json", R"({"gen": 1, "session_uuid": "a", "last_fresh_launch_epoch": -5, "more": true})",
       State{"a", 1, -5}, false},
      {"array.json", R"(["a", 1, 2])", State{"a", 1, 2}, false},
      {"no-gen.json", R"({"session_uuid": "a", "last_fresh_launch_epoch": -5})", std::nullopt, false},
      {"gen-too-big.json", R"(["a", 4294967296, 0])", std::nullopt, false},
      {"gen-negative.json", R"(["a", -1, 0])", std::nullopt, false},
      {"empty.json", "", std::nullopt, false},
      {"not-utf8.json", "[\"\xff\", 1, 2]", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const path target = at(c.name);
    put(target, c.content);
    EXPECT_EQ(load_and_delete(target), c.want) << c.name;
    EXPECT_EQ(fs::exists(target), c.stays) << c.name;
  }
  // A directory in the target's place cannot be read as a file: nothing, and it stays.
  ASSERT_TRUE(fs::create_dir(at("dir.json")).has_value());
  EXPECT_EQ(load_and_delete(at("dir.json")), std::nullopt);
  EXPECT_TRUE(fs::is_directory(at("dir.json")));
}

// What is no regular file at the target cannot be read: nothing is answered at once, and
// it stays where it was. A FIFO at the sibling's name is never opened: the write goes
// through and leaves it.
TEST_F(WrapperStateFile, FilesThatAreNoRegularFilesNeitherBlockNorGrow) {
  const path target = at("wrapper-state.json");
  for (const auto kind : hostile::ALL) {
    hostile::plant(kind, target);
    EXPECT_EQ(hostile::run_guarded([&] { return !load_and_delete(target).has_value(); }), "ok")
        << hostile::name(kind);
    EXPECT_TRUE(fs::metadata(target).has_value()) << hostile::name(kind);
    EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"wrapper-state.json"}) << hostile::name(kind);
  }
  put(target, "old");
  hostile::plant(hostile::Kind::fifo, at("wrapper-state.json.tmp"));
  EXPECT_EQ(hostile::run_guarded([&] { return write_atomic(target, {"s", 1, 1}).has_value(); }), "ok");
  EXPECT_EQ(fs::read_text(target).value(), render({"s", 1, 1}).value());
  EXPECT_EQ(fs::metadata(at("wrapper-state.json.tmp")).value().kind, fs::Kind::other);
}

// A link planted at the sibling's name is not written through, and the write reports
// success only with a file of its own at the target; the file behind keeps its bytes.
TEST_F(WrapperStateFile, WriteNeverGoesThroughALinkAtTheSibling) {
  selftest::TempDir outside_dir;
  const path outside = outside_dir.path() / "precious";
  put(outside, "kept");
  const path target = at("wrapper-state.json");
  std::filesystem::create_symlink(outside, at("wrapper-state.json.tmp"));
  ASSERT_TRUE(write_atomic(target, {"s", 1, 1}).has_value());
  EXPECT_EQ(fs::read_text(outside).value(), "kept");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(load_and_delete(target), State({"s", 1, 1}));
  EXPECT_TRUE(std::filesystem::is_symlink(at("wrapper-state.json.tmp")));
}

// A record that the reader would refuse for its size is not written: the old file stays.
TEST_F(WrapperStateFile, RecordOverTheReadersBoundIsRefused) {
  const path target = at("wrapper-state.json");
  ASSERT_TRUE(write_atomic(target, {"old", 1, 1}).has_value());
  const auto written = write_atomic(target, {std::string(64 << 10, 'a'), 2, 2});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, std::errc::file_too_large);
  EXPECT_EQ(load_and_delete(target), State({"old", 1, 1}));
  // Just within the bound, it is written and read back.
  const State longest{std::string((64 << 10) - render({"", 2, 2}).value().size(), 'a'), 2, 2};
  ASSERT_TRUE(write_atomic(target, longest).has_value());
  EXPECT_EQ(load_and_delete(target), longest);
}

// A writer stopped (Ctrl-Z) in the middle of its write keeps no other writer and no loader
// waiting: nothing is locked.
TEST_F(WrapperStateFile, AStoppedWriterKeepsNoOneWaiting) {
  const path target = at("wrapper-state.json");
  ASSERT_TRUE(write_atomic(target, {"old", 1, 1}).has_value());
  stress::Child stopped([&] {
    const testing_support::BeforeNext stop(testing_support::Call::rename, [] { ::raise(SIGSTOP); });
    (void)write_atomic(target, {"stopped", 3, 3});
  });
  int status = 0;
  ASSERT_EQ(::waitpid(stopped.pid(), &status, WUNTRACED), stopped.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(hostile::run_guarded(
                [&] {
                  return load_and_delete(target) == State({"old", 1, 1}) &&
                         write_atomic(target, {"new", 2, 2}).has_value() &&
                         load_and_delete(target) == State({"new", 2, 2});
                },
                {.time = std::chrono::seconds(30)}),
            "ok");
  stopped.kill();
  EXPECT_TRUE(stopped.killed());
}

// A record that can be read but not deleted (here another user's, in a sticky folder that
// every user may write) is answered, as a failed delete is ignored, and stays.
TEST_F(WrapperStateFile, ARecordThatCannotBeDeletedIsAnsweredAndStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as two other users";
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 01777), 0);
  const path target = at("wrapper-state.json");
  ASSERT_TRUE(write_atomic(target, {"another user's", 1, 1}).has_value());
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::chown(target.c_str(), hostile::OTHER_USER, hostile::OTHER_USER), 0);
  constexpr uid_t LOADER = 65533;
  for (int load = 0; load < 2; ++load)
    EXPECT_EQ(
        hostile::run_guarded(
            [&] {
              return hostile::become(LOADER) && load_and_delete(target) == State({"another user's", 1, 1});
            },
            {.time = std::chrono::seconds(30)}),
        "ok");
  EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"wrapper-state.json"});
}

// On every kind of home (one whose file system has no locks and no files without a name,
// one without hard links), the hand-off is written and read once, and nothing is left
// beside it: no sibling, no lock file.
TEST_F(WrapperStateFile, OnEveryFileSystemTheHandOffGoesThroughOnce) {
  const path target = at("wrapper-state.json");
  testing_support::on_each_file_system([&] {
    const State state{"handed-off", 7, 1714000000};
    EXPECT_TRUE(write_atomic(target, state).has_value());
    EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"wrapper-state.json"});
    EXPECT_EQ(load_and_delete(target), state);
    EXPECT_EQ(load_and_delete(target), std::nullopt);
    EXPECT_TRUE(names_in(tmp_.path()).empty());
  });
}

// The load reads and deletes in the folder it opened. Here the folder is moved away just
// before the load claims the record, and another folder with another record takes its
// path: the load answers the first folder's record and deletes that one, and the record in
// the new folder stays.
TEST_F(WrapperStateFile, LoadReadsAndDeletesInTheFolderItOpened) {
  const path home = at("home"), moved = at("moved");
  ASSERT_TRUE(fs::create_dir(home).has_value());
  const State first{"first", 1, 1}, other{"other", 2, 2};
  ASSERT_TRUE(write_atomic(home / "state.json", first).has_value());
  std::optional<State> loaded;
  {
    const testing_support::BeforeNext swap(testing_support::Call::rename, [&] {
      ASSERT_TRUE(fs::rename_replace(home, moved).has_value());
      ASSERT_TRUE(fs::create_dir(home).has_value());
      ASSERT_TRUE(write_atomic(home / "state.json", other).has_value());
    });
    loaded = load_and_delete(home / "state.json");
    EXPECT_TRUE(swap.ran());
  }
  EXPECT_EQ(loaded, first);
  EXPECT_TRUE(names_in(moved).empty());
  EXPECT_EQ(load_and_delete(home / "state.json"), other);
}

// A record written while a load goes on: once the load has claimed the record it read, a
// record written then stays for the next load; one written before, between the read and
// the claim, replaces the one read as any rename replaces, and is the one the load takes.
// On every kind of home, and in each case a record is answered at most once and nothing
// is left behind.
TEST_F(WrapperStateFile, ARecordWrittenDuringALoadIsAnsweredOnce) {
  const path target = at("wrapper-state.json");
  const State old_record{"old", 1, 1}, new_record{"new", 2, 2};
  const struct {
    const char* when;
    testing_support::Call before;
    std::optional<State> first, second;
  } cases[] = {
      {"after the claim, before the delete", testing_support::Call::unlink, old_record, new_record},
      {"before the claim", testing_support::Call::rename, new_record, std::nullopt},
  };
  testing_support::on_each_file_system([&] {
    for (const auto& c : cases) {
      ASSERT_TRUE(write_atomic(target, old_record).has_value()) << c.when;
      std::optional<State> first;
      {
        const testing_support::BeforeNext write(
            c.before, [&] { EXPECT_TRUE(write_atomic(target, new_record).has_value()) << c.when; });
        first = load_and_delete(target);
        EXPECT_TRUE(write.ran()) << c.when;
      }
      EXPECT_EQ(first, c.first) << c.when;
      EXPECT_EQ(load_and_delete(target), c.second) << c.when;
      EXPECT_TRUE(names_in(tmp_.path()).empty()) << c.when;
    }
  });
}

// A record that cannot be read stays at its name whatever the load meets: also one that
// replaced the record read just before the load could claim it.
TEST_F(WrapperStateFile, ARecordThatCannotBeReadStaysAtItsName) {
  const path target = at("wrapper-state.json");
  const std::string unreadable = "[\"\xff\", 1, 2]";
  testing_support::on_each_file_system([&] {
    put(target, unreadable);
    EXPECT_EQ(load_and_delete(target), std::nullopt);
    EXPECT_EQ(fs::read_bytes(target).value_or("<gone>"), unreadable);
    ASSERT_TRUE(write_atomic(target, {"readable", 1, 1}).has_value());
    {
      const testing_support::BeforeNext replace(testing_support::Call::rename, [&] {
        ASSERT_TRUE(fs::write_file(at("newer"), unreadable).has_value());
        ASSERT_TRUE(fs::rename_replace(at("newer"), target).has_value());
      });
      EXPECT_EQ(load_and_delete(target), std::nullopt);
    }
    EXPECT_EQ(fs::read_bytes(target).value_or("<gone>"), unreadable);
    EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"wrapper-state.json"});
    ASSERT_TRUE(fs::remove_file(target).has_value());
  });
}

// A record written while a load runs is never deleted unread: in each round a writer
// replaces an old record while a loader loads, started a little later each round so that
// the load sweeps across the write. The loader gets the old record and the new one
// stays, or it gets the new one; so on every kind of home.
class WrapperStateLoadWhileWriting : public ::testing::TestWithParam<stress::Writers> {};

TEST_P(WrapperStateLoadWhileWriting, NeverDeletesARecordUnread) {
  testing_support::on_each_file_system([] {
    selftest::TempDir tmp;
    const path target = tmp.path() / "wrapper-state.json";
    constexpr int rounds = 400;
    // How long one write takes here, to sweep the load's start across it.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(write_atomic(target, {"w", 0, 0}).has_value());
    const auto write_time = (std::chrono::steady_clock::now() - start) / 10;
    // Round r begins when `go` reaches r + 1 and is written when `written` does, or fails
    // when it is set to -1; shared with a writer process as with a writer thread.
    stress::SharedCounters counters;
    const auto writer = [&] {
      for (int r = 0; r < rounds; ++r) {
        while (counters.go() <= r) {
        }
        if (!write_atomic(target, {"new", static_cast<std::uint32_t>(r), 0})) {
          counters.set_written(-1);
          return;
        }
        counters.set_written(r + 1);
      }
    };
    std::optional<stress::Child> child;
    std::thread thread;
    if (GetParam() == stress::Writers::processes)
      child.emplace(writer);
    else
      thread = std::thread(writer);
    int lost = 0;
    bool writer_stopped = false;
    for (int r = 0; r < rounds && !writer_stopped; ++r) {
      EXPECT_TRUE(write_atomic(target, {"old", static_cast<std::uint32_t>(r), 0}).has_value());
      counters.set_go(r + 1);
      const auto delay = write_time * (r % 40) / 40;
      for (const auto until = std::chrono::steady_clock::now() + delay;
           std::chrono::steady_clock::now() < until;) {
      }
      const auto loaded = load_and_delete(target);
      // However long the write takes: only a writer that failed or died ends the wait.
      while (counters.written() == r && !(child && child->wait_for(std::chrono::milliseconds(0)))) {
      }
      writer_stopped = counters.written() != r + 1;
      const State new_record{"new", static_cast<std::uint32_t>(r), 0};
      if (loaded == new_record) continue;
      if (loaded == State{"old", static_cast<std::uint32_t>(r), 0} && load_and_delete(target) == new_record)
        continue;
      ++lost;
    }
    EXPECT_FALSE(writer_stopped) << "the writer failed";
    counters.set_go(rounds);
    if (thread.joinable()) thread.join();
    if (child) {
      EXPECT_TRUE(child->exited_cleanly());
    }
    EXPECT_EQ(lost, 0) << "of " << rounds << " rounds";
  });
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndProcesses, WrapperStateLoadWhileWriting,
                         ::testing::Values(stress::Writers::threads, stress::Writers::processes),
                         stress::writers_name);

// A writer of a long session id and one of a short one rewrite one state file while a
// reader reads it: every read must be the whole record of one of them.
class WrapperStateWriters : public ::testing::TestWithParam<stress::Writers> {};

TEST_P(WrapperStateWriters, NeverTearTheFile) {
  selftest::TempDir tmp;
  const path target = tmp.path() / "wrapper-state.json";
  const State long_id{std::string(60'000, 'a'), 1, 1}, short_id{"b", 2, 2};
  const std::string long_text = render(long_id).value(), short_text = render(short_id).value();
  ASSERT_TRUE(write_atomic(target, short_id).has_value());
  const auto write = [&](const State& state) {
    return [&] { return write_atomic(target, state).has_value(); };
  };
  const auto outcome = stress::race_rewrites(GetParam(), 200, write(long_id), write(short_id), [&] {
    const auto text = fs::read_text(target);
    if (text && (*text == long_text || *text == short_text)) return std::string();
    return text ? std::to_string(text->size()) + " bytes" : text.error().message();
  });
  EXPECT_EQ(outcome.torn, 0) << outcome.reads << " reads, the first bad one saw " << outcome.first_torn;
  EXPECT_TRUE(outcome.writers_ok);
  EXPECT_FALSE(fs::exists(tmp.path() / "wrapper-state.json.tmp"));
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndProcesses, WrapperStateWriters,
                         ::testing::Values(stress::Writers::threads, stress::Writers::processes),
                         stress::writers_name);

}  // namespace
