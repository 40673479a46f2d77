/*
 * Tests how the wrapper picks its pulse period and how it builds the passive context block from a
 * perch's pulse file. The PassiveCtx fixture writes a text to a temporary file and reads it back
 * through passive_ctx_block at the fixed NOW. wrap builds the expected block around the listed
 * lines. The tests cover which entries are listed, how a malformed entry is skipped on its own
 * while a bad file gives the empty text, how messages are quoted, and how a configuration's perch
 * id becomes a file under QEP_HOME.
 */
#include <gtest/gtest.h>

#include "../support/hostile_files.h"
#include "common/kivery.h"
#include "live/wrapper/mod.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace {

using namespace live::wrapper;
using namespace std::chrono_literals;
namespace fs = platform::fs;

constexpr std::int64_t N = 1'700'000'000;
// NOW lies 250ms past epoch N. The tests show that an entry at N is not listed and one at N + 1
// is.
const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(N) + 250ms);

// An override, even 0, is returned once and then cleared, so the next call falls back to
// config.period. For example, 0 is followed by 1200, and 45 is followed by 1200.
TEST(SelectPulsePeriod, AnOverrideServesOnePulse) {
  WrapperConfig config;
  config.period = 1200;
  config.pulse_override = 0;
  EXPECT_EQ(select_pulse_period(config), 0u);
  EXPECT_FALSE(config.pulse_override.has_value());
  EXPECT_EQ(select_pulse_period(config), 1200u);
  config.pulse_override = 45;
  EXPECT_EQ(select_pulse_period(config), 45u);
  EXPECT_EQ(select_pulse_period(config), 1200u);
}

class PassiveCtx : public ::testing::Test {
 protected:
  // A failed write is recorded as a test failure, but the block is still read, so a later
  // expectation also reports it.
  std::string block_of(const std::string& text) {
    EXPECT_TRUE(fs::write_file(file_, text).has_value());
    return passive_ctx_block(file_, NOW);
  }
  static std::string entry(std::int64_t epoch, const std::string& message_json) {
    return "{\"epoch\": " + std::to_string(epoch) + ", \"message\": " + message_json + "}";
  }
  // Each listed line is two spaces, "epoch E: " and the quoted message, and the lines sit between
  // the header and the "File path:" line.
  std::string wrap(const std::string& lines) const {
    return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines + "File path: " + file_.string() +
           "\n[/PASSIVE_CONTEXT]\n";
  }
  selftest::TempDir tmp_;
  std::filesystem::path file_ = tmp_.path() / "perch.json";
};

TEST_F(PassiveCtx, BlockByteForByte) {
  const std::string block = block_of("[" + entry(N + 1, "\"soon\"") + ", " + entry(N - 1, "\"gone\"") + "]");
  EXPECT_EQ(block, wrap("  epoch 1700000001: \"soon\"\n"));
  // 45 is the header's length: a newline, the 43-character tag and a newline.
  EXPECT_EQ(block.substr(0, 45), "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n");
}

TEST_F(PassiveCtx, ListsStrictlyFutureEntriesInFileOrder) {
  const std::string text = "[" + entry(N + 9, "\"late\"") + "," + entry(N, "\"now\"") + "," +
                           entry(N + 2, "\"twice\"") + "," + entry(N + 2, "\"twice\"") + "," +
                           entry(INT64_MAX, "\"last\"") + "]";
  // Entries keep file order and are not sorted. Duplicates are both listed, and INT64_MAX is
  // printed in full.
  EXPECT_EQ(block_of(text), wrap("  epoch 1700000009: \"late\"\n"
                                 "  epoch 1700000002: \"twice\"\n"
                                 "  epoch 1700000002: \"twice\"\n"
                                 "  epoch 9223372036854775807: \"last\"\n"));
}

TEST_F(PassiveCtx, MalformedEntriesArePassedOverOneByOne) {
  // Each rejected entry lacks one requirement: an object with an integer epoch that fits int64 and
  // a string message. This rules out 1.5e9, "1800000000", 2^64-1, 2^63 and 1800000000.0.
  const std::string text =
      "[1.5e9, \"x\", null, [1], {\"epoch\": 1.5e9, \"message\": \"exp\"},"
      "{\"epoch\": \"1800000000\", \"message\": \"text\"},"
      "{\"epoch\": 18446744073709551615, \"message\": \"big\"},"
      "{\"epoch\": 9223372036854775808, \"message\": \"big2\"},"
      "{\"epoch\": 1800000000.0, \"message\": \"frac\"},"
      "{\"epoch\": 1800000000}, {\"message\": \"no epoch\"},"
      "{\"epoch\": 1800000000, \"message\": 7}," +
      entry(1800000000, "\"kept\"") + "]";
  EXPECT_EQ(block_of(text), wrap("  epoch 1800000000: \"kept\"\n"));
}

// Any well-formed JSON may stand in the array: numbers beyond a double and escaped lone
// surrogates cost no other entry its line.
TEST_F(PassiveCtx, ForeignValuesCostNoOtherEntry) {
  const std::string text =
      "[1e400, -1e999, 123e45678, \"\\ud800\", {\"epoch\": 1e400, \"message\": \"huge\"}," +
      entry(N + 5, "\"\\udc00x\"") + "," + entry(N + 6, "\"\\ud800\\u0041\"") + "," +
      entry(N + 7, "\"kept\"") + "]";
  // A lone escaped surrogate becomes U+FFFD, and the next character survives.
  EXPECT_EQ(block_of(text), wrap("  epoch 1700000005: \"\uFFFDx\"\n"
                                 "  epoch 1700000006: \"\uFFFDA\"\n"
                                 "  epoch 1700000007: \"kept\"\n"));
  // A NUL and more text after the array reject the whole file, including the valid entry.
  EXPECT_EQ(block_of("[" + entry(N + 7, "\"kept\"") + "]" + std::string(1, '\0') + "[]"), "") << "NUL tail";
}

TEST_F(PassiveCtx, FilesThatListNothingGiveTheEmptyText) {
  const std::string valid = "[" + entry(N + 60, "\"x\"") + "]";
  const std::string texts[] = {
      "",
      "[]",
      " [ ] \n",
      "{\"epoch\": 1800000000, \"message\": \"x\"}",  // an object, not an array
      valid + " x",                                   // garbage after the array
      valid + "]",
      "not json",
      "[" + entry(N + 60, "\"caf\xe9\"") + "]",  // not UTF-8
      "[" + entry(N - 60, "\"past\"") + "]",
  };
  // When the file does not parse as one UTF-8 JSON array, or nothing in it lies in the future, no
  // block is produced at all.
  for (const auto& text : texts) EXPECT_EQ(block_of(text), "") << text;
  EXPECT_NE(block_of(valid + " \n\t"), "") << "white space after the array is fine";
}

TEST_F(PassiveCtx, MissingOrUnreadableFileGivesTheEmptyText) {
  EXPECT_EQ(passive_ctx_block(tmp_.path() / "absent.json", NOW), "");
  EXPECT_EQ(passive_ctx_block(tmp_.path(), NOW), "");  // a directory
}

TEST_F(PassiveCtx, FilesThatAreNoRegularFilesGiveTheEmptyTextAtOnce) {
  for (const auto kind : hostile::ALL) {
    hostile::plant(kind, file_);
    // run_guarded returns "ok" only when the lambda returns true within its guard. A FIFO or
    // similar file must therefore give the empty text without blocking.
    EXPECT_EQ(hostile::run_guarded([&] { return passive_ctx_block(file_, NOW).empty(); }), "ok")
        << hostile::name(kind);
  }
}

TEST_F(PassiveCtx, MessagesAreQuotedOnTheirOwnLine) {
  const struct {
    std::string json, shown;
  } cases[] = {
      {R"("say \"hi\"")", R"("say \"hi\"")"},
      {R"("back\\slash")", R"("back\\slash")"},
      {R"("two\nlines")", R"("two\nlines")"},
      {R"("nul\u0000")", R"("nul\0")"},
      {R"("zero\u200bwidth")", R"("zero\u{200b}width")"},
      {R"("e\u0301")", R"("e\u{301}")"},
      {R"("no\u00a0break")", R"("no\u{a0}break")"},
      {"\"caf\u00e9 it's\"", "\"caf\u00e9 it's\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block_of("[" + entry(N + 5, c.json) + "]"), wrap("  epoch 1700000005: " + c.shown + "\n"))
        << c.json;
  }
}

TEST_F(PassiveCtx, ClockBefore1970CountsAsEpochZero) {
  EXPECT_TRUE(fs::write_file(file_, "[" + entry(-5, "\"neg\"") + "," + entry(0, "\"zero\"") + "," +
                                        entry(1, "\"one\"") + "]")
                  .has_value());
  // A clock at -3600s counts as epoch 0, so epochs -5 and 0 are past and only 1 is listed.
  EXPECT_EQ(passive_ctx_block(file_, std::chrono::system_clock::time_point(-3600s)),
            wrap("  epoch 1: \"one\"\n"));
}

// The configuration's perch id names the file in the current home's pulses directory.
class PassiveCtxForConfig : public ::testing::Test {
 protected:
  // QEP_HOME points at the temporary folder, and guard_ restores it after each test.
  void SetUp() override { ASSERT_TRUE(platform::env::set("QEP_HOME", tmp_.path().string()).has_value()); }
  selftest::EnvGuard guard_{"QEP_HOME"};
  selftest::TempDir tmp_;
};

TEST_F(PassiveCtxForConfig, ReadsThePerchsAlarmFile) {
  WrapperConfig config;
  config.self_id = "tovarik";
  // pulses_dir resolves under QEP_HOME, as the expected path tmp/pulses/tovarik.json shows.
  const auto file = common::kivery::pulses_dir() / "tovarik.json";
  ASSERT_TRUE(fs::write_file(file, R"([{"epoch": 9999999999, "message": "later"}])").has_value());
  EXPECT_EQ(passive_ctx_block(config),
            "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch 9999999999: \"later\"\n"
            "File path: " +
                (tmp_.path() / "pulses" / "tovarik.json").string() + "\n[/PASSIVE_CONTEXT]\n");
}

TEST_F(PassiveCtxForConfig, IdsThatAreNotPerchIdsNameNoFile) {
  const auto outside = tmp_.path() / "outside.json";
  ASSERT_TRUE(fs::write_file(outside, R"([{"epoch": 9999999999, "message": "x"}])").has_value());
  // Ids that climb out of the folder, are empty, or contain a slash or a space give the empty
  // text, so outside.json is never listed.
  for (const char* id : {"../outside", "", "a/b", "a b"}) {
    WrapperConfig config;
    config.self_id = id;
    EXPECT_EQ(passive_ctx_block(config), "") << id;
  }
}

}  // namespace
