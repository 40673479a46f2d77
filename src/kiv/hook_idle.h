#pragma once
// The core of the idle hook: when a live agent's session goes idle, leave an empty
// `.more-done` sentinel in its Psyche perch folder. The echo-commune decision reads the
// sentinel's creation time later.
#include <string_view>

#include "selftest/check.h"

namespace kiv::hook_idle {

// Writes `<kivery>/<perch_id>-psyche/.more-done` (zero bytes, an existing one truncated
// in place) when KIV_ECHO_COMMUNE is unset or empty, the perch's record says it is a live
// agent with a session, and its Psyche perch's `ready` marker exists. Every unmet
// condition and every error just ends it: nothing is reported.
void write_more_done_sentinel(std::string_view perch_id);

}  // namespace kiv::hook_idle

namespace kiv::hook_idle::tests {
extern const selftest::Check no_sentinel_when_info_missing;
extern const selftest::Check no_sentinel_when_kiv_echo_commune_guard_set;
extern const selftest::Check no_sentinel_when_perch_not_live;
extern const selftest::Check no_sentinel_when_psyche_ready_absent;
extern const selftest::Check no_sentinel_when_session_id_empty;
extern const selftest::Check sentinel_created_for_live_with_psyche_ready;
}  // namespace kiv::hook_idle::tests
