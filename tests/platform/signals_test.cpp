// The watch over the signals that ask a process to end, each case in a child process.
#include "platform/signals.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/child.h"

namespace {

using platform::signals::EndingWatch;
using Clock = std::chrono::steady_clock;

// The callback runs first, on a thread where it may do ordinary work, and the process then
// ends by the signal itself: the status a parent sees is that of the signal.
TEST(EndingWatch, RunsItsWorkThenEndsByTheSignal) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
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
    EXPECT_EQ(stress::next_report(report.read_end()), std::to_string(sig)) << "signal " << sig;
    const int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
        << "signal " << sig << ", wait status " << status;
  }
}

// While the callback of the first signal is still at work, a SIGINT or SIGTERM ends the
// process at once, by its own default action; a SIGHUP (a closed terminal may send two)
// lets the callback finish, and the process ends by the first signal.
TEST(EndingWatch, ASecondSigintOrSigtermEndsTheProcessAtOnceASecondSighupDoesNot) {
  struct Case {
    int first, second;
    bool at_once;
  };
  const Case cases[] = {
      {SIGTERM, SIGINT, true}, {SIGINT, SIGINT, true},  {SIGINT, SIGTERM, true},
      {SIGHUP, SIGTERM, true}, {SIGHUP, SIGHUP, false}, {SIGTERM, SIGHUP, false},
  };
  for (const auto [first, second, at_once] : cases) {
    stress::Pipe report;
    stress::Child child([&] {
      report.close_read();
      EndingWatch watch([&](int) {
        (void)stress::send_report(report.write_end(), "cleaning up");
        std::this_thread::sleep_for(at_once ? std::chrono::seconds(10) : std::chrono::milliseconds(300));
        (void)stress::send_report(report.write_end(), "cleaned up");
      });
      (void)stress::send_report(report.write_end(), "ready");
      std::this_thread::sleep_for(std::chrono::seconds(20));
      ::_exit(30);
    });
    report.close_write();
    ASSERT_EQ(stress::next_report(report.read_end()), "ready");
    ::kill(child.pid(), first);
    ASSERT_EQ(stress::next_report(report.read_end()), "cleaning up");
    const auto sent = Clock::now();
    ::kill(child.pid(), second);
    const int status = child.wait();
    const int by = at_once ? second : first;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == by)
        << first << " then " << second << ": wait status " << status;
    if (at_once) {
      EXPECT_LT(Clock::now() - sent, std::chrono::seconds(3)) << first << " then " << second;
    }
    EXPECT_EQ(stress::next_report(report.read_end()),
              at_once ? std::nullopt : std::optional<std::string>("cleaned up"))
        << first << " then " << second;
  }
}

// SIGQUIT asks for a core dump, and the watch leaves it alone: the process ends by it at
// once, and nothing runs before.
TEST(EndingWatch, LeavesSigquitItsDefaultAction) {
  stress::Pipe report;
  stress::Child child([&] {
    report.close_read();
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    EndingWatch watch([&](int) { (void)stress::send_report(report.write_end(), "called"); });
    (void)stress::send_report(report.write_end(), "ready");
    std::this_thread::sleep_for(std::chrono::seconds(20));
    ::_exit(30);
  });
  report.close_write();
  ASSERT_EQ(stress::next_report(report.read_end()), "ready");
  ::kill(child.pid(), SIGQUIT);
  const int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << "wait status " << status;
  EXPECT_EQ(stress::next_report(report.read_end()), std::nullopt);
}

// A signal ignored before the watch stays ignored under it, and once the watch has ended
// the thread's signal mask is as it was.
TEST(EndingWatch, LeavesAnIgnoredSignalIgnoredAndPutsTheMaskBack) {
  for (const int sig : {SIGINT, SIGHUP}) {
    stress::Child child([sig] {
      ::signal(sig, SIG_IGN);
      sigset_t before, after;
      ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
      bool called = false;
      {
        EndingWatch watch([&](int) { called = true; });
        ::kill(::getpid(), sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
      if (called) ::_exit(1);
      for (const int each : {SIGINT, SIGTERM, SIGHUP})
        if (::sigismember(&after, each) != ::sigismember(&before, each)) ::_exit(2);
    });
    EXPECT_TRUE(child.exited_cleanly()) << "signal " << sig << ", wait status " << child.wait();
  }
}

}  // namespace
