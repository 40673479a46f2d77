/*
 * Tests three kiv::poll helpers. compute_loop_deadline picks the earlier of now plus the time-out
 * and the next alarm, mapping the alarm's epoch seconds onto the Instant clock and holding at
 * Instant::max. rewrite_poll_argv builds the words of a poll listen command, checked by parsing
 * them back with cli::parse_cli. is_handoff_child reads KIV_HANDOFF_CHILD from the environment.
 */
#include "kiv/poll.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "platform/env.h"
#include "selftest/env.h"

namespace {

using namespace std::chrono_literals;
using kiv::poll::Instant;

// NOW is the wall-clock reading taken to coincide with T0, so an alarm at NOW + 1 maps to T0 + 1s.
constexpr std::int64_t NOW = 1'700'000'000;
const Instant T0 = Instant(1000s);

// An alarm at or before NOW gives T0 and never an earlier instant, including at the minimum epoch.
// An alarm at the maximum epoch does not overflow and leaves the time-out in charge.
TEST(ComputeLoopDeadline, EarlierOfTimeoutAndNextAlarm) {
  constexpr auto MAX_EPOCH = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN_EPOCH = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::uint64_t timeout_ms;
    std::optional<std::int64_t> next_epoch;
    Instant deadline;
  } cases[] = {
      {0, std::nullopt, T0},
      {1500, std::nullopt, T0 + 1500ms},
      {500, NOW, T0},               // due now
      {5000, NOW - 100, T0},        // already past
      {500, NOW + 10, T0 + 500ms},  // alarm beyond the time-out
      {5000, NOW + 1, T0 + 1s},     // alarm before it
      {1000, NOW + 1, T0 + 1s},     // both at once
      {500, MAX_EPOCH, T0 + 500ms},
      {500, MIN_EPOCH, T0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kiv::poll::compute_loop_deadline(c.timeout_ms, c.next_epoch, T0, NOW), c.deadline)
        << c.timeout_ms << " ms, epoch " << (c.next_epoch ? std::to_string(*c.next_epoch) : "none");
}

// A time-out of the largest millisecond count holds at Instant::max, but a nearer alarm still
// wins, giving T0 + 5s.
TEST(ComputeLoopDeadline, TimeoutsBeyondTheClockHoldAtItsLastInstant) {
  constexpr auto FOREVER = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(kiv::poll::compute_loop_deadline(FOREVER, std::nullopt, T0, NOW), Instant::max());
  EXPECT_EQ(kiv::poll::compute_loop_deadline(FOREVER, NOW + 5, T0, NOW), T0 + 5s);
  EXPECT_EQ(kiv::poll::compute_loop_deadline(FOREVER, std::numeric_limits<std::int64_t>::max(), T0, 0),
            Instant::max());
}

TEST(RewritePollArgv, KeepsTheIdAsOneWord) {
  using Argv = std::vector<std::string>;
  // The empty id stays as its own empty word instead of vanishing from the list.
  EXPECT_EQ(kiv::poll::rewrite_poll_argv("", false, false), (Argv{"poll", "", "listen"}));
  EXPECT_EQ(kiv::poll::rewrite_poll_argv("a b", true, false), (Argv{"poll", "a b", "listen", "--live"}));
  // When psyche is set only --psyche is written, and --live is left out even though live is true.
  EXPECT_EQ(kiv::poll::rewrite_poll_argv("x", true, true), (Argv{"poll", "x", "listen", "--psyche"}));
}

TEST(RewritePollArgv, EveryListParsesAsThePollItAsksFor) {
  for (const char* id : {"scratch", "tovarik-psyche", "foo-w1", "a b", ""}) {
    for (const auto& [live, psyche] :
         {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
      auto words = kiv::poll::rewrite_poll_argv(id, live, psyche);
      // parse_cli takes a full argument list, so the program name goes first.
      words.insert(words.begin(), "kiv");
      const auto parsed = cli::parse_cli(words);
      ASSERT_TRUE(parsed.has_value()) << cli::debug_text(parsed);
      ASSERT_TRUE(parsed->command.has_value());
      const auto* poll = std::get_if<cli::Command::Poll>(&parsed->command->variant);
      ASSERT_NE(poll, nullptr) << cli::debug_text(parsed);
      EXPECT_EQ(poll->id, id);
      EXPECT_EQ(poll->mode, "listen");
      EXPECT_FALSE(poll->setup);
      EXPECT_EQ(poll->psyche, psyche) << id;
      // Asking for both live and psyche parses as psyche alone.
      EXPECT_EQ(poll->live, live && !psyche) << id;
      // The remaining fields must keep their parse defaults: a 500 time-out, no session id and no
      // pulse interval.
      EXPECT_EQ(poll->timeout, 500u);
      EXPECT_EQ(poll->session_id, std::nullopt);
      EXPECT_EQ(poll->pulse_interval, std::nullopt);
    }
  }
}

TEST(IsHandoffChild, AnyNonEmptyTextMarksAChild) {
  selftest::EnvGuard guard{"KIV_HANDOFF_CHILD"};  // the environment is the whole process's
  const struct {
    std::optional<std::string> value;
    bool child;
  } cases[] = {
      {std::nullopt, false}, {"", false}, {"1", true}, {"0", true}, {"\xff", false},
  };
  for (const auto& c : cases) {
    if (c.value)
      ASSERT_TRUE(platform::env::set("KIV_HANDOFF_CHILD", *c.value).has_value());
    else
      ASSERT_TRUE(platform::env::remove("KIV_HANDOFF_CHILD").has_value());
    // "0" marks a child because only emptiness is checked. "\xff" is non-empty yet does not, since
    // it is not valid UTF-8 text.
    EXPECT_EQ(kiv::poll::is_handoff_child(), c.child) << (c.value ? *c.value : "unset");
  }
}

}  // namespace
