#pragma once
// Taking down the perches of one host session: every perch whose record names the
// session has its process ended and is taken down. A working perch (or one whose record
// no longer parses) is removed whole; a Psyche perch is never touched; the others are
// soft-stopped, keeping their record and spool. Each cleaned perch gets one status line.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "selftest/check.h"

namespace kiv::cleanup {

// The session id: the argument when given (even empty), else KIV_SESSION_ID when it is
// set (even empty), else a freshly generated one.
std::string settle_session_id(std::optional<std::string_view> session_id);

// Cleans the perches of the session, writing the status lines to `status` (standard
// error by default). Every error of the clean-up is ignored; only a status line that
// cannot be written, or a home that cannot be found, stops the program.
void cleanup_session(std::optional<std::string_view> session_id);
void cleanup_session(std::optional<std::string_view> session_id, std::ostream& status);

}  // namespace kiv::cleanup

namespace kiv::cleanup::tests {
extern const selftest::Check cleanup_does_not_touch_non_matching_psyche_or_listener;
extern const selftest::Check cleanup_skips_psyche_perch_with_matching_session_id;
extern const selftest::Check cleanup_still_removes_working_perch_with_matching_session_id;
extern const selftest::Check cleanup_still_soft_stops_listener_perch_with_matching_session_id;
}  // namespace kiv::cleanup::tests
