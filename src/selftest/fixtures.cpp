/*
 * Supplies small helpers that checks share: a perch id made unique by pid and wall-clock time, a
 * readable duration text built from whole units plus a trimmed decimal fraction, and a perch
 * record written under the current home, with write failures raised through require_ok at the
 * caller's line.
 */
#include "selftest/fixtures.h"

#include "common/kivery.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "selftest/check.h"

namespace selftest {

std::string unique_perch_id(std::string_view prefix) {
  const auto since = platform::clock::wall_now().time_since_epoch();
  // A wall clock set before 1970 would give a negative count; it is held at 0 so the id never
  // carries a minus sign.
  const auto nanos =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::string(prefix) + "-" + std::to_string(platform::process::current_pid()) + "-" +
         std::to_string(nanos);
}

namespace {

// `whole` and, when not zero, the fraction `frac` / 10^digits without trailing zeros.
std::string decimal(std::uint64_t whole, std::uint32_t frac, std::size_t digits) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Left-pads the fraction to its full width so that 5 thousandths becomes "005" before trailing
    // zeros go, giving "0.005" rather than "0.5".
    f.insert(0, digits - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  return out;
}

}  // namespace

std::string duration_text(std::uint64_t secs, std::uint32_t nanos) {
  // Each branch splits off the largest unit that is at least one: for example, 0 secs and 1500
  // nanos give decimal(1, 500, 3), which is "1.5µs".
  if (secs > 0) return decimal(secs, nanos, 9) + "s";
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 6) + "ms";
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 3) + "µs";
  return std::to_string(nanos) + "ns";
}

std::string duration_text(std::chrono::nanoseconds d) {
  // A negative span shows as "0ns" rather than being cast to an unsigned count.
  if (d < d.zero()) return duration_text(0, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return duration_text(static_cast<std::uint64_t>(whole.count()),
                       static_cast<std::uint32_t>((d - whole).count()));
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
  // The perch folder is created first, since write_file is given only the file's path.
  require_ok(platform::fs::create_dir_all(file.parent_path()), "create perch folder", where);
  require_ok(platform::fs::write_file(file, common::types::serialize_info_json(info)), "write info.json",
             where);
}

}  // namespace selftest
