/*
 * Works out when one wait of the poll loop ends, builds the argument list for a re-launched poll,
 * and reads the hand-off mark from the environment, each followed by self-checks. The two-argument
 * deadline takes one monotonic reading, and reads the wall clock only when an alarm epoch is
 * given. It then passes both to the four-argument form, whose sums go through later_by so that
 * they stop at the clock's largest instant instead of wrapping.
 */
#include "kiv/poll.h"

#include <algorithm>
#include <cstdlib>

#include "common/handoff.h"
#include "kiv/new_alarm.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/text.h"

namespace kiv::poll {
namespace {

// t0 + seconds + nanoseconds, held at the clock's last instant instead of wrapping: a
// wrapped deadline would lie in the past and end the wait at once.
Instant later_by(Instant t0, std::uint64_t seconds, std::uint64_t nanoseconds) {
  // step gathers the seconds turned into ticks plus the nanoseconds, and total is t0's tick count
  // plus step. Each builtin reports whether the exact result failed to fit its destination, so an
  // overflow in any of the three ends at Instant::max().
  Instant::rep step = 0;
  Instant::rep total = 0;
  if (__builtin_mul_overflow(seconds, Instant::rep{1'000'000'000}, &step) ||
      __builtin_add_overflow(step, nanoseconds, &step) ||
      __builtin_add_overflow(t0.time_since_epoch().count(), step, &total))
    return Instant::max();
  return Instant(Instant::duration(total));
}

}  // namespace

Instant compute_loop_deadline(std::uint64_t timeout_ms, std::optional<std::int64_t> next_epoch) {
  const Instant t0 = platform::clock::mono_now();
  // Without an epoch the wall-clock value is never looked at, so 0 stands in for it instead of a
  // clock read.
  if (!next_epoch) return compute_loop_deadline(timeout_ms, std::nullopt, t0, 0);
  return compute_loop_deadline(timeout_ms, next_epoch, t0, new_alarm::now_epoch_secs());
}

Instant compute_loop_deadline(std::uint64_t timeout_ms, std::optional<std::int64_t> next_epoch, Instant t0,
                              std::int64_t now) {
  // The timeout is split into whole seconds and leftover nanoseconds: 2500 ms gives 2 s and
  // 500000000 ns.
  const Instant base = later_by(t0, timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000);
  if (!next_epoch) return base;
  // Compared before subtracting, so a far-past epoch cannot overflow the difference.
  const std::uint64_t delta =
      *next_epoch > now ? static_cast<std::uint64_t>(*next_epoch) - static_cast<std::uint64_t>(now) : 0;
  // The alarm's distance caps the base. For now = 1000 and an epoch of 1030, delta is 30, so a
  // 60000 ms timeout yields t0 + 30 s. An epoch at or before now gives delta 0, which is t0
  // itself.
  return std::min(base, later_by(t0, delta, 0));
}

std::vector<std::string> rewrite_poll_argv(std::string_view id, bool live, bool psyche) {
  std::vector<std::string> argv{"poll", std::string(id), "listen"};
  // The psyche flag is tested first, so it wins when both are set and --live is then left out.
  if (psyche)
    argv.emplace_back("--psyche");
  else if (live)
    argv.emplace_back("--live");
  return argv;
}

bool is_handoff_child() {
  const auto value = platform::env::get(common::handoff::KIV_HANDOFF_CHILD);
  return value && !value->empty();
}

}  // namespace kiv::poll

namespace kiv::poll::tests {
namespace {

using Argv = std::vector<std::string>;

std::string debug_list(const Argv& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ", ";
    out += platform::text::quoted(argv[i]);
  }
  return out + "]";
}

bool holds(const Argv& argv, std::string_view word) {
  return std::find(argv.begin(), argv.end(), word) != argv.end();
}

void require_list(const Argv& got, const Argv& want) {
  selftest::require(got == want, "expected " + debug_list(want) + ", got " + debug_list(got));
}

// |deadline − (fresh reading + expected)| in whole milliseconds.
long long drift_ms(Instant deadline, std::chrono::milliseconds expected) {
  // The fresh reading comes after the deadline was computed, so the time spent in between adds to
  // the result; the checks' tolerances absorb it.
  const auto fresh = platform::clock::mono_now() + expected;
  return std::llabs(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - fresh).count());
}

}  // namespace

KIV_CHECK(argv_rewrite_plain_listener) {
  require_list(rewrite_poll_argv("scratch", false, false), {"poll", "scratch", "listen"});
}

KIV_CHECK(argv_rewrite_live_path) {
  require_list(rewrite_poll_argv("tovarik", true, false), {"poll", "tovarik", "listen", "--live"});
}

KIV_CHECK(argv_rewrite_psyche_path) {
  require_list(rewrite_poll_argv("tovarik-psyche", false, true),
               {"poll", "tovarik-psyche", "listen", "--psyche"});
}

KIV_CHECK(argv_rewrite_psyche_wins_when_both_flags_set) {
  const auto argv = rewrite_poll_argv("weird", true, true);
  selftest::require(holds(argv, "--psyche"), "--psyche expected in " + debug_list(argv));
  selftest::require(!holds(argv, "--live"), "--live must not appear in " + debug_list(argv));
}

KIV_CHECK(argv_rewrite_never_includes_setup) {
  const std::pair<bool, bool> flag_pairs[] = {{true, false}, {false, true}, {false, false}};
  for (const auto& [live, psyche] : flag_pairs) {
    const auto argv = rewrite_poll_argv("id", live, psyche);
    selftest::require(!holds(argv, "--setup"), "argv must not contain --setup: " + debug_list(argv));
  }
}

KIV_CHECK(compute_loop_deadline_caps_by_next_epoch) {
  using std::chrono::milliseconds;
  const std::int64_t now = new_alarm::now_epoch_secs();
  // An alarm two seconds out against a 500 ms timeout: the timeout is earlier and must decide.
  const auto short_base = drift_ms(compute_loop_deadline(500, now + 2), milliseconds(500));
  selftest::require(short_base < 200, "short base should win: drift=" + std::to_string(short_base) + "ms");
  // An alarm due now gives delta 0, so the deadline is the reading itself, well before the 5 s
  // timeout.
  const auto epoch_now = drift_ms(compute_loop_deadline(5000, now), milliseconds(0));
  selftest::require(epoch_now < 500,
                    "epoch-now should beat 5s base: drift=" + std::to_string(epoch_now) + "ms");
  const auto no_pulse = drift_ms(compute_loop_deadline(1000, std::nullopt), milliseconds(1000));
  selftest::require(no_pulse < 200,
                    "no-pulse case should use base: drift=" + std::to_string(no_pulse) + "ms");
}

KIV_CHECK(is_handoff_child_reads_env_var) {
  // Whatever the environment holds, the answer comes back; its value is not pinned here.
  (void)is_handoff_child();
}

}  // namespace kiv::poll::tests
