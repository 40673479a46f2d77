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

// A child under the watch; it returns once the watch stands. The callback says "cleaning
// up after <signal>", then hangs for good (`hangs`) or says "cleaned up" a little later.
stress::Child watched_child(stress::Pipe& report, bool hangs) {
  stress::Child child([&] {
    report.close_read();
    EndingWatch watch([&](int got) {
      (void)stress::send_report(report.write_end(), "cleaning up after " + std::to_string(got));
      if (hangs)
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)stress::send_report(report.write_end(), "cleaned up");
    });
    (void)stress::send_report(report.write_end(), "ready");
    std::this_thread::sleep_for(std::chrono::seconds(20));
    ::_exit(30);
  });
  report.close_write();
  EXPECT_EQ(stress::next_report(report.read_end()), "ready");
  return child;
}

// While the callback of the first signal is still at work, a SIGINT or SIGTERM ends the
// process at once, by its own default action; a SIGHUP (a closed terminal may send two)
// lets the callback finish, and the process ends by the first signal. A callback that
// would never finish shows "at once" without a clock: the process can only have ended by
// the second signal.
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
    stress::Child child = watched_child(report, at_once);
    ::kill(child.pid(), first);
    ASSERT_EQ(stress::next_report(report.read_end()), "cleaning up after " + std::to_string(first));
    ::kill(child.pid(), second);
    const int status = child.wait();
    const int by = at_once ? second : first;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == by)
        << first << " then " << second << ": wait status " << status;
    EXPECT_EQ(stress::next_report(report.read_end()),
              at_once ? std::nullopt : std::optional<std::string>("cleaned up"))
        << first << " then " << second;
  }
}

// Two ending signals pending at once (a stopped process that gets both, as systemd's
// SendSIGHUP= sends SIGHUP beside SIGTERM, then goes on) are taken as one: the callback
// runs to its end, and the process ends by the stronger of them. Taken one by one, the
// first (the lowest number) would let the other through before anything was done.
TEST(EndingWatch, SignalsPendingTogetherRunTheCallbackOnceAndEndByTheStrongest) {
  struct Case {
    int a, b, by;
  };
  const Case cases[] = {{SIGTERM, SIGHUP, SIGTERM}, {SIGINT, SIGHUP, SIGINT}, {SIGINT, SIGTERM, SIGTERM}};
  for (const auto [a, b, by] : cases) {
    stress::Pipe report;
    stress::Child child = watched_child(report, false);
    ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
    int stopped = 0;
    ASSERT_EQ(::waitpid(child.pid(), &stopped, WUNTRACED), child.pid());
    ASSERT_TRUE(WIFSTOPPED(stopped));
    ::kill(child.pid(), a);
    ::kill(child.pid(), b);
    ::kill(child.pid(), SIGCONT);
    EXPECT_EQ(stress::next_report(report.read_end()), "cleaning up after " + std::to_string(by))
        << a << "+" << b;
    EXPECT_EQ(stress::next_report(report.read_end()), "cleaned up") << a << "+" << b;
    const int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == by) << a << "+" << b << ": wait status " << status;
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
