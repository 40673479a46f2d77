#pragma once
// Resuming a session: which perches are workers.
#include <string_view>

#include "selftest/check.h"

namespace kiv::resume {

// A worker perch's id has something before its last "-w" and only ASCII digits, at least
// one, after it ("foo-w1"); "-W" does not count.
bool is_worker_perch(std::string_view id);

}  // namespace kiv::resume

namespace kiv::resume::tests {
extern const selftest::Check is_worker_perch_false_cases;
extern const selftest::Check is_worker_perch_true_cases;
}  // namespace kiv::resume::tests
