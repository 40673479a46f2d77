#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

namespace platform::signals {
namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The ending signals, leaving out one that is ignored: a process started in the background
// by a shell ignores SIGINT, and one started by nohup ignores SIGHUP; each must go on
// doing so.
sigset_t watched_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : ENDING_SIGNALS) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) ::sigaddset(&set, sig);
  }
  return set;
}

bool is_empty(const sigset_t& set) {
  return std::none_of(std::begin(ENDING_SIGNALS), std::end(ENDING_SIGNALS),
                      [&set](int sig) { return ::sigismember(&set, sig) == 1; });
}

void take_default_action(int sig) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
}

// From now on, a watched SIGINT or SIGTERM ends the process at once: it takes its default
// action on this thread, the one thread that no longer keeps it blocked (one already
// pending is taken as soon as the mask lets it through). SIGHUP stays blocked: a closed
// terminal often sends it twice (the shell passes its own on to its jobs, and the kernel
// sends one more to the foreground job when the shell has gone), and that second one asks
// for nothing new.
void let_a_second_signal_end_at_once(const sigset_t& watched) {
  sigset_t hurry;
  ::sigemptyset(&hurry);
  for (int sig : {SIGINT, SIGTERM})
    if (::sigismember(&watched, sig) == 1) {
      take_default_action(sig);
      ::sigaddset(&hurry, sig);
    }
  ::pthread_sigmask(SIG_UNBLOCK, &hurry, nullptr);
}

// Ends the process by `sig` as its default action would. The signal is raised on this
// thread, which lets it through.
[[noreturn]] void end_by(int sig) {
  take_default_action(sig);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, sig);
  ::raise(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);  // not reached: the default action of each ending signal ends the process
}

// Of ending signals taken together, the one that asks most plainly: SIGTERM (a service
// manager's stop, kill's default), then SIGINT (Ctrl-C), then SIGHUP, which also comes as
// the companion of another (systemd sends it beside SIGTERM so that shells know their
// terminal has gone; a closing terminal sends it to every job).
int strongest(int a, int b) {
  auto rank = [](int sig) { return sig == SIGTERM ? 3 : sig == SIGINT ? 2 : sig == SIGHUP ? 1 : 0; };
  return rank(b) > rank(a) ? b : a;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

EndingWatch::EndingWatch(std::function<void(int)> before_ending)
    : before_ending_(std::move(before_ending)), watched_(watched_signals()) {
  if (is_empty(watched_)) return;
  if (::pthread_sigmask(SIG_BLOCK, &watched_, &old_mask_) != 0) return;
  masked_ = true;
  int stop[2];
  signal_fd_ = ::signalfd(-1, &watched_, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ >= 0 && ::pipe2(stop, O_CLOEXEC) == 0) {
    stop_read_ = stop[0];
    stop_write_ = stop[1];
    try {
      thread_ = std::jthread([this] { watch(); });
      return;
    } catch (const std::system_error&) {
    }
  }
  // Nothing watches: let the signals act as before.
  close_fd(signal_fd_);
  close_fd(stop_read_);
  close_fd(stop_write_);
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  masked_ = false;
}

EndingWatch::~EndingWatch() {
  if (thread_.joinable()) {
    const char stop = 0;
    while (::write(stop_write_, &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  close_fd(signal_fd_);
  close_fd(stop_read_);
  close_fd(stop_write_);
  if (masked_) ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void EndingWatch::watch() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A signal that came as the watch was ending is still taken as one.
    if (fds[0].revents == 0) {
      if (fds[1].revents != 0) return;
      continue;
    }
    // Every signal that is pending is taken before any is let through: of SIGTERM and
    // SIGHUP sent together, the kernel hands over SIGHUP first, and a SIGTERM left pending
    // would end the process, unblocked below, before anything was cleaned up.
    int sig = 0;
    for (;;) {
      signalfd_siginfo info{};
      const ssize_t n = ::read(signal_fd_, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) {
        sig = strongest(sig, static_cast<int>(info.ssi_signo));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EAGAIN: none is left
    }
    if (sig == 0) continue;
    let_a_second_signal_end_at_once(watched_);
    try {
      before_ending_(sig);
    } catch (...) {
      // Ending by the signal matters more than what was left undone.
    }
    end_by(sig);
  }
}

}  // namespace platform::signals
