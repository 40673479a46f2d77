/*
 * Makes perch ids for checks and writes a perch's record file under the current home.
 * write_perch_record creates the record's folder first, then writes the serialized record; either
 * failure fails the calling check at `where`.
 */
#include "common/check_fixtures.h"

#include <chrono>

#include "common/kivery.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "selftest/check.h"

namespace common::check_fixtures {

std::string unique_perch_id(std::string_view prefix) {
  const auto since = platform::clock::wall_now().time_since_epoch();
  // A wall clock set before the epoch gives a negative count, which becomes 0; otherwise 1.5 s
  // after the epoch gives 1500000000.
  const auto nanos =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // For example, prefix "spool", pid 42 and nanos 7 give "spool-42-7".
  return std::string(prefix) + "-" + std::to_string(platform::process::current_pid()) + "-" +
         std::to_string(nanos);
}

void write_perch_record(std::string_view id, common::types::PerchState state, std::string_view session_id,
                        std::source_location where) {
  const auto file = common::kivery::info_file(id);
  const common::types::InfoJson info{.kiv_id = std::string(id),
                                     .started = "1970-01-01T00:00:00+00:00",
                                     .mode = "test",
                                     .pid = common::types::PidNumber{1},
                                     .session_id = std::string(session_id),
                                     .state = state,
                                     .parent_pid = std::nullopt,
                                     .parent_id = std::nullopt,
                                     .agent_id = std::nullopt};
  // The folder must exist before write_file can place the record in it.
  selftest::require_ok(platform::fs::create_dir_all(file.parent_path()), "create perch folder", where);
  selftest::require_ok(platform::fs::write_file(file, common::types::serialize_info_json(info)),
                       "write info.json", where);
}

}  // namespace common::check_fixtures
