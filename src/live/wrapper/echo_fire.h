#pragma once
// Whether the Stop hook's echo commune fires, judged by the idle hook's sentinel.
//
// The idle hook leaves an empty `.more-done` file in the agent's Psyche perch folder when
// the agent goes idle. No sentinel: the echo commune does not fire. A sentinel younger
// than the window: not yet. A sentinel at least as old as the window: it fires. The age
// counts from the file's creation, so rewriting the sentinel in place does not reset it.
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "selftest/check.h"

namespace live::wrapper::echo_fire {

// A sentinel younger than this means the agent was just idle: skip the echo commune.
inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{15 * 60};

// The shortest pulse period after a short pulse is clamped, in seconds.
inline constexpr std::uint64_t PULSE_FLOOR_SECS = 60;

// A non-negative span: whole seconds plus nanoseconds (0 to 999,999,999). Wider than
// std::chrono::nanoseconds, so that it can hold the largest age below. Compares seconds
// first, then nanoseconds.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  constexpr Duration() = default;
  constexpr Duration(std::uint64_t s, std::uint32_t ns) : secs(s), nanos(ns) {}
  // From a std::chrono span; a negative span counts as no time at all.
  template <class Rep, class Period>
  requires std::is_integral_v<Rep>
  constexpr Duration(std::chrono::duration<Rep, Period> d) {
    if (d < d.zero()) return;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    secs = static_cast<std::uint64_t>(whole.count());
    nanos =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole).count());
  }

  auto operator<=>(const Duration&) const = default;
};

// The age of a sentinel created later than now (a clock set back, a file copied from
// the future): as old as can be, so the echo commune is never held back by it.
inline constexpr Duration LARGEST_AGE{UINT64_MAX, 0};

// "899.5s", "900s", "12ms", "1.5µs", "7ns": the largest unit that is at least one, the
// fraction only when it is not zero and without trailing zeros.
std::string debug_text(Duration d);

// The answer for one sentinel.
struct Fire {
  bool operator==(const Fire&) const = default;
};
struct SkipNoSentinel {
  bool operator==(const SkipNoSentinel&) const = default;
};
struct SkipSentinelFresh {
  Duration remaining;  // the window minus the sentinel's age; never zero
  bool operator==(const SkipSentinelFresh&) const = default;
};
using EchoFireDecision = std::variant<Fire, SkipNoSentinel, SkipSentinelFresh>;

// "Fire", "SkipNoSentinel", "SkipSentinelFresh { remaining: 890s }".
std::string debug_text(const EchoFireDecision& decision);

using Time = std::chrono::system_clock::time_point;

// Where "now" comes from: the wall clock, or a stand-in of the caller's. It is read once,
// after the sentinel's metadata, so that a sentinel the idle hook writes in between is
// judged by the disk as it was, never as created later than now.
using Clock = std::function<Time()>;

// Time since the file at `path` (links followed) was created, judged at `now`; absent
// when its metadata cannot be read. A creation time later than now gives LARGEST_AGE.
std::optional<Duration> sentinel_age(const std::filesystem::path& path);
std::optional<Duration> sentinel_age(const std::filesystem::path& path, const Clock& now);

// The decision for the sentinel at `path` and the echo commune's window (the window is
// an argument so that the wrapper and the checks can pass their own). Reads metadata and
// the clock only; never fails.
EchoFireDecision echo_fire_decision(const std::filesystem::path& path, Duration window);
EchoFireDecision echo_fire_decision(const std::filesystem::path& path, Duration window, const Clock& now);

// True exactly when the decision is Fire.
bool should_fire(const std::filesystem::path& path, Duration window);

}  // namespace live::wrapper::echo_fire

namespace live::wrapper::echo_fire::tests {
extern const selftest::Check clamp_short_pulse_floor_is_60;
extern const selftest::Check decision_fire_on_zero_window;
extern const selftest::Check decision_fire_when_sentinel_stale_via_zero_window;
extern const selftest::Check decision_skip_no_sentinel_when_absent;
extern const selftest::Check decision_skip_sentinel_fresh_when_sentinel_just_written;
extern const selftest::Check echo_commune_window_constant_is_15_min;
extern const selftest::Check fire_when_sentinel_stale_via_zero_window;
extern const selftest::Check lifecycle_delete_then_recreate_resets_age;
extern const selftest::Check missing_sentinel_returns_skip_no_sentinel;
extern const selftest::Check no_fire_when_sentinel_absent;
extern const selftest::Check no_fire_when_sentinel_fresh;
extern const selftest::Check sentinel_age_uses_creation_time_on_supported_fs;
}  // namespace live::wrapper::echo_fire::tests
