/*
 * An id is a worker perch only when one or more ASCII digits end it after its last "-w", and
 * something precedes that "-w".
 */
#include "kiv/resume.h"

#include <gtest/gtest.h>

namespace {

TEST(IsWorkerPerch, DigitsAfterTheLastDashW) {
  const struct {
    const char* id;
    bool worker;
  } cases[] = {
      {"foo-w1", true}, {"foo-w007", true},     {"a-w1-w2", true},  {"x--w3", true},    {"-w1", false},
      {"x-w1a", false}, {"a-w1-wx", false},     {"foo-w", false},   {"foo-W1", false},  {"w1", false},
      {"", false},      {"foo-w\u0661", false}, {"foo-w 1", false}, {"foo-w1 ", false}, {"foo-psyche", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv::resume::is_worker_perch(c.id), c.worker) << c.id;
}

}  // namespace
