#pragma once
// What the poll loop and its re-launch rely on: the deadline of one wait, the argument
// list of a new poll for the same perch, and whether we run as a hand-off child.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "selftest/check.h"

namespace kiv::poll {

using Instant = std::chrono::steady_clock::time_point;

// When one wait of the poll loop ends: `timeout_ms` after one monotonic reading, or
// earlier when the next alarm (`next_epoch`, epoch seconds) falls due first; an alarm that
// is already due gives that reading itself. A deadline beyond the monotonic clock's range
// is its largest instant. The wall clock is read only when an epoch is given.
Instant compute_loop_deadline(std::uint64_t timeout_ms, std::optional<std::int64_t> next_epoch);
// The same from the monotonic reading `t0` and the wall clock's `now` (epoch seconds, only
// looked at when an epoch is given).
Instant compute_loop_deadline(std::uint64_t timeout_ms, std::optional<std::int64_t> next_epoch, Instant t0,
                              std::int64_t now);

// The arguments (after the program name) of a new poll that listens for `id` in the same
// role: "poll", id, "listen", then "--psyche" or else "--live" when set. Nothing else of
// the old command line is carried over; above all never "--setup".
std::vector<std::string> rewrite_poll_argv(std::string_view id, bool live, bool psyche);

// Whether this process was started as a hand-off child: KIV_HANDOFF_CHILD is set to a
// non-empty text. Unset, empty or not valid UTF-8 counts as not a child, so that clearing
// the variable (or setting it empty) is enough to undo the mark.
bool is_handoff_child();

}  // namespace kiv::poll

namespace kiv::poll::tests {
extern const selftest::Check argv_rewrite_live_path;
extern const selftest::Check argv_rewrite_never_includes_setup;
extern const selftest::Check argv_rewrite_plain_listener;
extern const selftest::Check argv_rewrite_psyche_path;
extern const selftest::Check argv_rewrite_psyche_wins_when_both_flags_set;
extern const selftest::Check compute_loop_deadline_caps_by_next_epoch;
extern const selftest::Check is_handoff_child_reads_env_var;
}  // namespace kiv::poll::tests
