#pragma once
// The self-test entry and its table of checks.
#include <span>

#include "selftest/runner.h"

namespace kiv_selftest {

// Every check of the program, ordered by name in byte order.
std::span<const selftest::CheckDescriptor> checks();

// The program's entry: hands the table to the runner and returns the exit status.
int run_checks(int argc, char** argv);

}  // namespace kiv_selftest
