#pragma once
// Runs the runner over a test-only table and keeps what it printed.
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "selftest/runner.h"

namespace selftest_testing {

struct Run {
  int status;
  std::string out;
  std::string err;
};

inline Run run(std::span<const selftest::CheckDescriptor> table, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = selftest::run_tests(table, args, out, err);
  return {status, out.str(), err.str()};
}

// `text` with every "finished in <seconds>s" reading replaced by "finished in <t>".
inline std::string without_times(std::string text) {
  const std::string key = "finished in ";
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const auto from = at + key.size();
    const auto to = text.find('s', from);
    if (to == std::string::npos) break;
    text.replace(from, to + 1 - from, "<t>");
  }
  return text;
}

}  // namespace selftest_testing
