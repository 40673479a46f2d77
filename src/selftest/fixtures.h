#pragma once
// Fixtures that the checks of several modules share.
#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "common/types.h"

namespace selftest {

// "prefix-pid-nanoseconds since 1970": a perch id that no other check, run or process
// uses, for checks that leave a registry row, a spool or an alarm file in a shared home.
std::string unique_perch_id(std::string_view prefix);

// A duration as a number with its unit: "899.5s", "900s", "12ms", "1.5µs", "7ns". The
// largest unit that is at least one, the fraction only when it is not zero and without
// trailing zeros. `nanos` is below one second.
std::string duration_text(std::uint64_t secs, std::uint32_t nanos);
// The same for a std::chrono span; a negative one shows as "0ns".
std::string duration_text(std::chrono::nanoseconds d);

// Writes perch `id`'s folder and record under the current home, as its owner would have
// written them: pid 1 (a pid no check may signal), mode "test", started at the epoch and
// none of the optional fields. Failing to write fails the check at the line that calls.
void write_perch_record(std::string_view id, common::types::PerchState state, std::string_view session_id,
                        std::source_location where = std::source_location::current());

}  // namespace selftest
