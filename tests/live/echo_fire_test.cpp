#include "live/wrapper/echo_fire.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "selftest/env.h"

namespace live::wrapper::echo_fire {
// Failure messages show durations and decisions in their own text form.
void PrintTo(const Duration& d, std::ostream* os) { *os << debug_text(d); }
void PrintTo(const SkipSentinelFresh& d, std::ostream* os) { *os << debug_text(EchoFireDecision{d}); }
}  // namespace live::wrapper::echo_fire

namespace {

using namespace live::wrapper::echo_fire;
using namespace std::chrono_literals;
namespace fs = platform::fs;

constexpr Duration WINDOW{900s};

// A clock that always reads `t`.
Clock at(Time t) {
  return [t] { return t; };
}

// A sentinel in a scratch folder, and the instant it was created: "now" is then chosen
// relative to it, so ages are exact and no test waits.
class EchoFire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::write_file(sentinel_, "").has_value());
    auto created = fs::creation_time(sentinel_);
    ASSERT_TRUE(created.has_value());
    created_ = *created;
  }
  selftest::TempDir tmp_;
  std::filesystem::path sentinel_ = tmp_.path() / ".more-done";
  Time created_;
};

TEST(Duration, TextFormUsesTheLargestUnitAndTrimsTheFraction) {
  const struct {
    Duration d;
    std::string text;
  } cases[] = {
      {{899, 500'000'000}, "899.5s"},
      {{900, 0}, "900s"},
      {{1, 1}, "1.000000001s"},
      {{0, 12'000'000}, "12ms"},
      {{0, 1'000'001}, "1.000001ms"},
      {{0, 1'500}, "1.5µs"},
      {{0, 999}, "999ns"},
      {{0, 0}, "0ns"},
      {LARGEST_AGE, "18446744073709551615s"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.d), c.text);
}

TEST(Duration, FromChronoAndOrderBySecondsThenNanoseconds) {
  EXPECT_EQ(Duration(1500ms), (Duration{1, 500'000'000}));
  EXPECT_EQ(Duration(-5s), Duration{});
  EXPECT_LT((Duration{1, 999'999'999}), (Duration{2, 0}));
  EXPECT_LT((Duration{2, 0}), (Duration{2, 1}));
}

TEST(Decision, TextFormAndEquality) {
  EXPECT_EQ(debug_text(EchoFireDecision{Fire{}}), "Fire");
  EXPECT_EQ(debug_text(EchoFireDecision{SkipNoSentinel{}}), "SkipNoSentinel");
  EXPECT_EQ(debug_text(EchoFireDecision{SkipSentinelFresh{{889, 500'000'000}}}),
            "SkipSentinelFresh { remaining: 889.5s }");
  EXPECT_EQ(EchoFireDecision{SkipSentinelFresh{1s}}, EchoFireDecision{SkipSentinelFresh{1s}});
  EXPECT_NE(EchoFireDecision{SkipSentinelFresh{1s}}, EchoFireDecision{SkipSentinelFresh{2s}});
  EXPECT_NE(EchoFireDecision{Fire{}}, EchoFireDecision{SkipNoSentinel{}});
}

TEST_F(EchoFire, AgeAtTheWindowFiresAndJustBelowItSkips) {
  EXPECT_EQ(echo_fire_decision(sentinel_, WINDOW, at(created_ + 900s)), EchoFireDecision{Fire{}});
  EXPECT_EQ(echo_fire_decision(sentinel_, WINDOW, at(created_ + 900s - 1ns)),
            EchoFireDecision{SkipSentinelFresh{1ns}});
  EXPECT_EQ(echo_fire_decision(sentinel_, WINDOW, at(created_ + 10s)),
            EchoFireDecision{SkipSentinelFresh{890s}});
  // Subtraction borrows from the seconds.
  EXPECT_EQ(echo_fire_decision(sentinel_, WINDOW, at(created_ + 10s + 250ms)),
            EchoFireDecision{SkipSentinelFresh{(Duration{889, 750'000'000})}});
  EXPECT_EQ(echo_fire_decision(sentinel_, WINDOW, at(created_)), EchoFireDecision{SkipSentinelFresh{900s}});
  EXPECT_EQ(sentinel_age(sentinel_, at(created_ + 1500ms)), Duration(1500ms));
}

TEST_F(EchoFire, ZeroWindowFiresForAnyExistingSentinel) {
  EXPECT_EQ(echo_fire_decision(sentinel_, Duration{}, at(created_)), EchoFireDecision{Fire{}});
  EXPECT_TRUE(should_fire(sentinel_, Duration{}));
}

TEST_F(EchoFire, CreationInTheFutureIsTheLargestAgeAndFires) {
  const Time before = created_ - 1s;
  EXPECT_EQ(sentinel_age(sentinel_, at(before)), LARGEST_AGE);
  EXPECT_EQ(echo_fire_decision(sentinel_, WINDOW, at(before)), EchoFireDecision{Fire{}});
  EXPECT_EQ(echo_fire_decision(sentinel_, Duration{100 * 365 * 24h}, at(before)), EchoFireDecision{Fire{}});
}

TEST_F(EchoFire, RewriteInPlaceKeepsTheAgeOfTheCreation) {
  // Rewritten ten minutes after it was made (the stamp is set, as both writes happen
  // within one tick of the file system's clock here).
  ASSERT_TRUE(fs::write_file(sentinel_, "rewritten").has_value());
  std::filesystem::last_write_time(sentinel_, std::chrono::file_clock::from_sys(created_ + 600s));
  const auto created_again = fs::creation_time(sentinel_);
  ASSERT_TRUE(created_again.has_value());
  if (*created_again != created_) GTEST_SKIP() << "this file system records no birth time for " << sentinel_;
  // Judged from the modification, the sentinel would be 300 s old and skipped.
  EXPECT_EQ(echo_fire_decision(sentinel_, WINDOW, at(created_ + 900s)), EchoFireDecision{Fire{}});
}

TEST(EchoFireAbsent, NoSentinelNeverFiresWhateverTheWindow) {
  selftest::TempDir tmp;
  const auto missing = tmp.path() / ".more-done";
  for (Duration window : {Duration{}, WINDOW, LARGEST_AGE}) {
    EXPECT_EQ(echo_fire_decision(missing, window), EchoFireDecision{SkipNoSentinel{}});
    EXPECT_FALSE(should_fire(missing, window));
  }
  EXPECT_FALSE(sentinel_age(missing).has_value());
}

// The idle hook may write the sentinel at any moment. This clock stands for a reading
// taken just before such a write: reading it writes the sentinel, and it answers an
// instant before the sentinel's creation. Read after the metadata, as it must be, it is
// never reached, since there was no sentinel then; read first, the sentinel would look
// created after now, as old as can be, and fire.
TEST(EchoFireOrder, TheClockIsReadAfterTheSentinel) {
  selftest::TempDir tmp;
  const auto written_meanwhile = [](std::filesystem::path sentinel) -> Clock {
    return [sentinel] {
      EXPECT_TRUE(fs::write_file(sentinel, "").has_value());
      const auto created = fs::creation_time(sentinel);
      EXPECT_TRUE(created.has_value());
      return created.value_or(Time{}) - 1ns;
    };
  };
  const auto for_decision = tmp.path() / ".more-done";
  EXPECT_EQ(echo_fire_decision(for_decision, WINDOW, written_meanwhile(for_decision)),
            EchoFireDecision{SkipNoSentinel{}});
  const auto for_age = tmp.path() / "age" / ".more-done";
  ASSERT_TRUE(fs::create_dir(for_age.parent_path()).has_value());
  EXPECT_EQ(sentinel_age(for_age, written_meanwhile(for_age)), std::nullopt);
}

TEST(EchoFireFolder, FolderSentinelCountsByItsCreationTime) {
  selftest::TempDir tmp;
  const auto folder = tmp.path() / ".more-done";
  ASSERT_TRUE(fs::create_dir(folder).has_value());
  const auto created = fs::creation_time(folder);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(echo_fire_decision(folder, WINDOW, at(*created + 100s)),
            EchoFireDecision{SkipSentinelFresh{800s}});
  EXPECT_EQ(echo_fire_decision(folder, WINDOW, at(*created + 900s)), EchoFireDecision{Fire{}});
}

TEST(EchoFireLink, LinkIsFollowedToItsTarget) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "target";
  const auto link = tmp.path() / ".more-done";
  std::filesystem::create_symlink(target, link);
  EXPECT_EQ(echo_fire_decision(link, Duration{}), EchoFireDecision{SkipNoSentinel{}});
  ASSERT_TRUE(fs::write_file(target, "").has_value());
  const auto created = fs::creation_time(target);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(sentinel_age(link, at(*created + 5s)), Duration(5s));
}

}  // namespace
