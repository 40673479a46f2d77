/*
 * Decides from an id's text alone whether a perch is a worker, by what follows its last "-w", and
 * checks that rule on sample ids.
 */
#include "kiv/resume.h"

#include <algorithm>
#include <utility>

namespace kiv::resume {

bool is_worker_perch(std::string_view id) {
  // Only the last "-w" counts: "a-w1-wx" is no worker although "-w1" occurs in it.
  const std::size_t marker = id.rfind("-w");
  // A marker at position 0 leaves nothing before it, so "-w1" is refused.
  if (marker == std::string_view::npos || marker == 0) return false;
  const std::string_view number = id.substr(marker + 2);
  // For "bar-w42" the marker sits at 3 and the rest is "42"; an empty rest, as in "foo-w", fails.
  return !number.empty() &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace kiv::resume

namespace kiv::resume::tests {

KIV_CHECK(is_worker_perch_true_cases) {
  for (std::string_view id : {"foo-w1", "bar-w42", "agent-w0"})
    selftest::require(is_worker_perch(id), std::string(id) + " should be worker");
}

KIV_CHECK(is_worker_perch_false_cases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"zembrako", "zembrako is not worker"},     {"my-widget", "my-widget has no digits after -w"},
      {"foo-psyche", "foo-psyche is not worker"}, {"w1", "w1 has no prefix before -w"},
      {"foo-w", "foo-w has no digits after -w"},  {"foo-W1", "foo-W1 is uppercase, case sensitive"},
  };
  for (const auto& [id, message] : cases) selftest::require(!is_worker_perch(id), message);
}

}  // namespace kiv::resume::tests
