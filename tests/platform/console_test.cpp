#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace console = platform::console;
using console::Stream;

struct Written {
  std::string out, err;
};

// What the body wrote to the process's standard output and error.
template <class Body>
Written on_the_console(Body body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  std::string out = testing::internal::GetCapturedStdout();
  return {std::move(out), testing::internal::GetCapturedStderr()};
}

TEST(Console, WritesReachStandardOutputAndError) {
  const auto w = on_the_console([] {
    EXPECT_TRUE(console::write(Stream::out, "one "));
    console::out() << "two " << 3 << "\n";
    EXPECT_TRUE(console::write(Stream::err, std::string("e\0f", 3)));
    console::err() << "!\n";
  });
  EXPECT_EQ(w.out, "one two 3\n");
  EXPECT_EQ(w.err, std::string("e\0f!\n", 5));
}

TEST(Console, ACaptureTakesThisThreadsWritesOnly) {
  std::string both, out, err;
  const auto w = on_the_console([&] {
    console::Capture capture;
    console::out() << "a";
    console::err() << "b";
    {
      console::Capture inner;
      console::out() << "inner";
      EXPECT_EQ(inner.both(), "inner");
    }
    console::write(Stream::out, "c\n");
    std::thread([] { console::out() << "other thread\n"; }).join();
    both = capture.both();
    out = capture.of(Stream::out);
    err = capture.of(Stream::err);
  });
  EXPECT_EQ(both, "abc\n");
  EXPECT_EQ(out, "ac\n");
  EXPECT_EQ(err, "b");
  EXPECT_EQ(w.out, "other thread\n");
  EXPECT_EQ(w.err, "");
  // Once the capture has ended, writes reach the console again.
  EXPECT_EQ(on_the_console([] { console::out() << "after"; }).out, "after");
}

// A write that the console refuses fails the stream, so that a caller can stop; the next
// user of the stream finds it clear.
TEST(Console, AFailedWriteSetsBadbitUntilTheStreamIsTakenAgain) {
  const int saved = ::dup(STDERR_FILENO);
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_GE(read_only, 0);
  ASSERT_EQ(::dup2(read_only, STDERR_FILENO), STDERR_FILENO);
  const bool wrote = console::write(Stream::err, "lost");
  std::ostream& status = console::err();
  status << "lost too";
  const bool failed = !status;
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(read_only);
  EXPECT_FALSE(wrote);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(console::err().good());
}

}  // namespace
