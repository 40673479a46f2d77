#include "platform/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/child.h"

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

// Runs `body` in a child process whose standard output is `fd`; returns the child's wait
// status, whose exit status is what `body` returned.
template <class Body>
int in_child_writing_to(int fd, Body body) {
  stress::Child child([&] {
    if (::dup2(fd, STDOUT_FILENO) < 0) ::_exit(100);
    ::_exit(body());
  });
  return child.wait();
}

// A non-blocking output whose reader is behind is waited on until it drains: every byte
// arrives, however slowly it is read.
TEST(Console, ANonBlockingOutputIsWaitedOnNotCutShort) {
  stress::Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write_end(), F_SETFL, ::fcntl(pipe.write_end(), F_GETFL) | O_NONBLOCK), 0);
  const std::string text(1 << 20, 'k');
  std::string got;
  std::thread reader([&] {
    // Slow at first, so that the writer finds the pipe full.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe.read_end(), buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  });
  const int status =
      in_child_writing_to(pipe.write_end(), [&] { return console::write(Stream::out, text) ? 0 : 1; });
  pipe.close_write();
  reader.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(got.size(), text.size());
}

// A reader that has gone fails the write; the process goes on, with no SIGPIPE left pending
// and its signal mask as it was.
TEST(Console, ABrokenPipeFailsTheWriteAndEndsNothing) {
  stress::Pipe pipe;
  pipe.close_read();
  const int status = in_child_writing_to(pipe.write_end(), [] {
    if (console::write(Stream::out, "nobody reads this")) return 1;
    sigset_t pending, mask;
    ::sigpending(&pending);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (::sigismember(&pending, SIGPIPE) == 1) return 2;
    if (::sigismember(&mask, SIGPIPE) == 1) return 3;
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
