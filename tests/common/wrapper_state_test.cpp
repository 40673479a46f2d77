#include "common/wrapper_state.h"

#include <ostream>

#include <gtest/gtest.h>

#include "../hostile_files.h"
#include "../stress/deep_json.h"
#include "../stress/rewrite_race.h"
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
TEST(WrapperStateRead, NestingBeyondTheBoundIsMalformed) {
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
  // As deep as a state file within its size bound can be.
  ASSERT_TRUE(fs::write_file(target, with_extra(stress::nested_arrays(30'000))).has_value());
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
  put(target, "old");
  hostile::plant(hostile::Kind::fifo, at("wrapper-state.json.tmp"));
  EXPECT_EQ(hostile::run_guarded([&] { return !write_atomic(target, {"s", 1, 1}).has_value(); }), "ok");
  EXPECT_EQ(fs::read_text(target).value(), "old");
}

// A writer of a long session id and one of a short one rewrite one state file while a
// reader reads it: every read must be the whole record of one of them.
class WrapperStateWriters : public ::testing::TestWithParam<stress::Writers> {};

TEST_P(WrapperStateWriters, NeverTearTheFile) {
  selftest::TempDir tmp;
  const path target = tmp.path() / "wrapper-state.json";
  const State long_id{std::string(200'000, 'a'), 1, 1}, short_id{"b", 2, 2};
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
