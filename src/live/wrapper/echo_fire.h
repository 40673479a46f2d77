#pragma once
// Whether the Stop hook's echo commune fires, judged by the idle hook's sentinel.
#include <chrono>
#include <cstdint>

#include "selftest/check.h"

namespace live::wrapper::echo_fire {

// A sentinel younger than this means the agent was just idle: skip the echo commune.
inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{15 * 60};

// The shortest pulse period after a short pulse is clamped, in seconds.
inline constexpr std::uint64_t PULSE_FLOOR_SECS = 60;

}  // namespace live::wrapper::echo_fire
