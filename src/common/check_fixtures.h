#pragma once
// Fixtures that the checks of several modules share and that know perches: their ids and
// their records under the current home.
#include <source_location>
#include <string>
#include <string_view>

#include "common/types.h"

namespace common::check_fixtures {

// "prefix-pid-nanoseconds since 1970": a perch id that no other check, run or process
// uses, for checks that leave a registry row, a spool or an alarm file in a shared home.
std::string unique_perch_id(std::string_view prefix);

// Writes perch `id`'s folder and record under the current home, as its owner would have
// written them: pid 1 (a pid no check may signal), mode "test", started at the epoch and
// none of the optional fields. Failing to write fails the check at the line that calls.
void write_perch_record(std::string_view id, common::types::PerchState state, std::string_view session_id,
                        std::source_location where = std::source_location::current());

}  // namespace common::check_fixtures
