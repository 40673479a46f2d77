// Fixtures the checks share.
#include "selftest/fixtures.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The seconds-and-nanoseconds form is held by the echo-fire duration's tests; a chrono
// span is split into it, and a negative one (a clock that stepped back) shows as none.
TEST(DurationText, ChronoSpansShowInTheirLargestUnit) {
  const struct {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {-5ns, "0ns"},          {0ns, "0ns"},       {999ns, "999ns"}, {87us, "87µs"},
      {412'300us, "412.3ms"}, {1'050ms, "1.05s"}, {60s, "60s"},     {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(selftest::duration_text(c.d), c.text) << c.d.count() << "ns";
}

}  // namespace
