/*
 * Checks that platform::Fd closes the descriptor it held once something takes its place, keeps it
 * on a self-move, and leaves it open after release. is_open asks fcntl for the descriptor's flags,
 * which fails on a number that is closed.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace {

using platform::Fd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int fresh() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Whatever takes a descriptor's place closes the one held before, once.
TEST(Fd, MovesAndResetsCloseWhatWasHeld) {
  const int a = fresh(), b = fresh();
  {
    Fd first(a), second(b);
    first = std::move(second);
    EXPECT_FALSE(is_open(a));
    EXPECT_EQ(first.get(), b);
    EXPECT_FALSE(second.is_open());
    auto& same = first;
    first = std::move(same);
    EXPECT_EQ(first.get(), b);
    EXPECT_TRUE(is_open(b));
    const int c = fresh();
    first.reset(c);
    EXPECT_FALSE(is_open(b));
    EXPECT_EQ(first.get(), c);
    first.reset();
    EXPECT_FALSE(is_open(c));
    EXPECT_FALSE(first.is_open());
  }
  const int d = fresh();
  { Fd(d).release(); }
  EXPECT_TRUE(is_open(d));
  ::close(d);
}

}  // namespace
