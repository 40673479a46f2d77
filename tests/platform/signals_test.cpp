// The watch over the signals that ask a process to end, each case in a child process.
#include "platform/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/child.h"

namespace {

using platform::signals::EndingWatch;

// The callback runs first, on a thread where it may do ordinary work, and the process then
// ends by the signal itself: the status a parent sees is that of the signal.
TEST(EndingWatch, RunsItsWorkThenEndsByTheSignal) {
  for (const int sig : {SIGTERM, SIGINT}) {
    stress::Pipe report;
    stress::Child child([&] {
      report.close_read();
      EndingWatch watch([&](int got) { (void)stress::send_report(report.write_end(), std::to_string(got)); });
      // Threads started under the watch leave the signal to it.
      std::thread worker([] { std::this_thread::sleep_for(std::chrono::seconds(20)); });
      (void)stress::send_report(report.write_end(), "ready");
      worker.join();
      ::_exit(30);
    });
    report.close_write();
    ASSERT_EQ(stress::next_report(report.read_end()), "ready");
    ::kill(child.pid(), sig);
    EXPECT_EQ(stress::next_report(report.read_end()), std::to_string(sig));
    const int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
  }
}

// A signal ignored before the watch stays ignored under it, and once the watch has ended
// the thread's signal mask is as it was.
TEST(EndingWatch, LeavesAnIgnoredSignalIgnoredAndPutsTheMaskBack) {
  stress::Child child([] {
    ::signal(SIGINT, SIG_IGN);
    sigset_t before, after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    bool called = false;
    {
      EndingWatch watch([&](int) { called = true; });
      ::kill(::getpid(), SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    if (called) ::_exit(1);
    if (::sigismember(&after, SIGTERM) != ::sigismember(&before, SIGTERM)) ::_exit(2);
    if (::sigismember(&after, SIGINT) != ::sigismember(&before, SIGINT)) ::_exit(3);
  });
  EXPECT_TRUE(child.exited_cleanly()) << "wait status " << child.wait();
}

}  // namespace
