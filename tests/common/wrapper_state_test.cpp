#include "common/wrapper_state.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "../support/deep_json.h"
#include "../support/hostile_files.h"
#include "../support/lock_waiters.h"
#include "../support/refused_folder_locks.h"
#include "../support/rewrite_race.h"
#include "common/json_text.h"
#include "platform/file_lock.h"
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

class WrapperStateFile : public ::testing::Test {
 protected:
  path at(const char* name) const { return tmp_.path() / name; }
  void put(const path& p, std::string_view bytes) { ASSERT_TRUE(fs::write_file(p, bytes).has_value()); }
  selftest::TempDir tmp_;
};

TEST_F(WrapperStateFile, WriteReplacesAnExistingTargetAndAStaleSibling) {
  const path target = at("wrapper-state.json");
  put(target, "old");
  put(at("wrapper-state.json.tmp"), "left by a failed write");
  ASSERT_TRUE(write_atomic(target, {"new", 2, 3}).has_value());
  EXPECT_EQ(fs::read_text(target).value(), render({"new", 2, 3}).value());
  EXPECT_FALSE(fs::exists(at("wrapper-state.json.tmp")));
}

TEST_F(WrapperStateFile, WriteGoesThroughTheJsonTmpSiblingForOtherExtensions) {
  const path target = at("state.txt");
  ASSERT_TRUE(write_atomic(target, {"s", 1, 1}).has_value());
  EXPECT_EQ(load_and_delete(target), State({"s", 1, 1}));
  EXPECT_FALSE(fs::exists(at("state.json.tmp")));
  EXPECT_FALSE(fs::exists(at("state.txt.tmp")));
}

TEST_F(WrapperStateFile, FailedWriteReturnsTheErrorAndLeavesTheTarget) {
  auto missing_dir = write_atomic(at("absent") / "state.json", {"s", 1, 1});
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error(), std::errc::no_such_file_or_directory);

  // The rename fails onto a non-empty directory; the written sibling stays for the next try.
  const path target = at("busy.json");
  ASSERT_TRUE(fs::create_dir(target).has_value());
  put(target / "inside", "");
  EXPECT_FALSE(write_atomic(target, {"s", 1, 1}).has_value());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(fs::read_text(at("busy.json.tmp")).value(), render({"s", 1, 1}).value());
}

TEST_F(WrapperStateFile, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  const path target = at("wrapper-state.json");
  put(target, "old");
  auto written = write_atomic(target, {"\xff", 1, 1});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::illegal_byte_sequence);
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
// it stays. A FIFO at the sibling fails the write at once and leaves the target as it was.
TEST_F(WrapperStateFile, FilesThatAreNoRegularFilesNeitherBlockNorGrow) {
  const path target = at("wrapper-state.json");
  for (const auto kind : hostile::ALL) {
    hostile::plant(kind, target);
    EXPECT_EQ(hostile::run_guarded([&] { return !load_and_delete(target).has_value(); }), "ok")
        << hostile::name(kind);
    EXPECT_TRUE(fs::metadata(target).has_value()) << hostile::name(kind);
  }
  // A FIFO at the sibling is cleared away, never opened: the write goes through.
  put(target, "old");
  hostile::plant(hostile::Kind::fifo, at("wrapper-state.json.tmp"));
  EXPECT_EQ(hostile::run_guarded([&] { return write_atomic(target, {"s", 1, 1}).has_value(); }), "ok");
  EXPECT_EQ(fs::read_text(target).value(), render({"s", 1, 1}).value());
}

// A link planted at the sibling is not written through, and the write reports success
// only with a file of its own at the target; the file behind keeps its bytes.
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
  EXPECT_FALSE(fs::exists(at("wrapper-state.json.tmp")));
}

// A record that the reader would refuse for its size is not written: the old file stays.
TEST_F(WrapperStateFile, RecordOverTheReadersBoundIsRefused) {
  const path target = at("wrapper-state.json");
  ASSERT_TRUE(write_atomic(target, {"old", 1, 1}).has_value());
  const auto written = write_atomic(target, {std::string(64 << 10, 'a'), 2, 2});
  EXPECT_EQ(written, std::unexpected(std::make_error_code(std::errc::file_too_large)));
  EXPECT_EQ(load_and_delete(target), State({"old", 1, 1}));
  // Just within the bound, it is written and read back.
  const State longest{std::string((64 << 10) - render({"", 2, 2}).value().size(), 'a'), 2, 2};
  ASSERT_TRUE(write_atomic(target, longest).has_value());
  EXPECT_EQ(load_and_delete(target), longest);
}

// A writer or a loader whose lock a stopped process holds gives up after the lock's bound:
// the write fails, the load answers nothing, and the file stays as it was.
TEST_F(WrapperStateFile, AStoppedLockHolderFailsWritesAndLoadsAfterTheBound) {
  const path target = at("wrapper-state.json");
  ASSERT_TRUE(write_atomic(target, {"old", 1, 1}).has_value());
  auto holder = hostile::stopped_holder(tmp_.path());
  ASSERT_TRUE(holder.has_value());
  const hostile::Guard guard{
      .time = std::chrono::duration_cast<std::chrono::seconds>(platform::file_lock::LOCK_WAIT) +
              std::chrono::seconds(10)};
  EXPECT_EQ(
      hostile::run_guarded(
          [&] {
            return write_atomic(target, {"new", 2, 2}) ==
                       std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again)) &&
                   !load_and_delete(target).has_value();
          },
          guard),
      "ok");
  holder->kill();
  EXPECT_EQ(load_and_delete(target), State({"old", 1, 1}));
}

// On a home whose file system refuses flock on folders (NFS, and others that say ENOLCK),
// the hand-off is written and read once, also where something else stands at the lock
// file's name.
TEST_F(WrapperStateFile, OnAFileSystemThatRefusesFolderLocksTheHandOffGoesThroughOnce) {
  const path target = at("wrapper-state.json");
  testing_support::on_each_remote_home(at(platform::file_lock::LOCK_FILE_NAME), [&] {
    const State state{"handed-off", 7, 1714000000};
    EXPECT_TRUE(write_atomic(target, state).has_value());
    EXPECT_EQ(load_and_delete(target), state);
    EXPECT_EQ(load_and_delete(target), std::nullopt);
    EXPECT_FALSE(fs::exists(target));
  });
}

// The load reads and deletes through the folder it locked. Here the folder is moved away
// while the load waits for a holder, and another folder with another record takes its
// path: the load answers the locked folder's record and deletes that one, and the record
// in the new folder, which it never locked, stays.
TEST_F(WrapperStateFile, LoadReadsAndDeletesInTheFolderItLocked) {
  const path home = at("home"), moved = at("moved");
  ASSERT_TRUE(fs::create_dir(home).has_value());
  const State locked{"locked", 1, 1}, other{"not locked", 2, 2};
  ASSERT_TRUE(write_atomic(home / "state.json", locked).has_value());
  auto holder = hostile::stopped_holder(home);
  ASSERT_TRUE(holder.has_value());
  std::optional<State> loaded;
  std::thread loader([&] { loaded = load_and_delete(home / "state.json"); });
  // Once the loader waits (or, for a lock that is polled, some time later).
  (void)testing_support::await_lock_requests(1, home / platform::file_lock::LOCK_FILE_NAME, home,
                                             std::chrono::seconds(1));
  ASSERT_TRUE(fs::rename_replace(home, moved).has_value());
  ASSERT_TRUE(fs::create_dir(home).has_value());
  ASSERT_TRUE(write_atomic(home / "state.json", other).has_value());
  holder->kill();
  loader.join();
  EXPECT_EQ(loaded, locked);
  EXPECT_FALSE(fs::exists(moved / "state.json"));
  EXPECT_EQ(load_and_delete(home / "state.json"), other);
}

// The folder's lock file is no hand-off: it is neither read nor deleted.
TEST_F(WrapperStateFile, TheLockFileIsNeverLoadedOrDeleted) {
  const path lock_file = at(platform::file_lock::LOCK_FILE_NAME);
  ASSERT_TRUE(write_atomic(at("wrapper-state.json"), {"s", 1, 1}).has_value());
  ASSERT_TRUE(fs::exists(lock_file));
  EXPECT_EQ(load_and_delete(lock_file), std::nullopt);
  EXPECT_TRUE(fs::exists(lock_file));
}

// A record written while a load runs is never deleted unread: in each round a writer
// replaces an old record while a loader loads, started a little later each round so that
// the load sweeps across the write. The loader gets the old record and the new one
// stays, or it gets the new one.
class WrapperStateLoadWhileWriting : public ::testing::TestWithParam<stress::Writers> {};

TEST_P(WrapperStateLoadWhileWriting, NeverDeletesARecordUnread) {
  selftest::TempDir tmp;
  const path target = tmp.path() / "wrapper-state.json";
  constexpr int rounds = 400;
  // How long one write takes here, to sweep the load's start across it.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(write_atomic(target, {"w", 0, 0}).has_value());
  const auto write_time = (std::chrono::steady_clock::now() - start) / 10;
  // Round r begins when `go` reaches r + 1 and is written when `written` does; shared
  // with a writer process as with a writer thread.
  stress::SharedCounters counters;
  const auto writer = [&] {
    for (int r = 0; r < rounds; ++r) {
      while (counters.go() <= r) {
      }
      if (!write_atomic(target, {"new", static_cast<std::uint32_t>(r), 0})) {
        if (GetParam() == stress::Writers::processes) {
          ::_exit(stress::CHILD_FAILED);
        }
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
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counters.written() <= r && !writer_stopped)
      writer_stopped = std::chrono::steady_clock::now() > until;
    const State new_record{"new", static_cast<std::uint32_t>(r), 0};
    if (loaded == new_record) continue;
    if (loaded == State{"old", static_cast<std::uint32_t>(r), 0} && load_and_delete(target) == new_record)
      continue;
    ++lost;
  }
  EXPECT_FALSE(writer_stopped);
  counters.set_go(rounds);
  if (thread.joinable()) thread.join();
  if (child) {
    EXPECT_TRUE(child->exited_cleanly());
  }
  EXPECT_EQ(lost, 0) << "of " << rounds << " rounds";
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
