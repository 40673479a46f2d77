// kiv-selftest ended by SIGINT, SIGTERM or SIGHUP at a random moment of its run ends by
// that signal and leaves nothing in its temporary folder.
//
// The runs go in small batches side by side, each with a temporary folder of its own, and
// each is signalled at a random moment within the time that a whole run takes on this
// build and this machine (measured first). The seed is printed with any failure.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/program_child.h"
#include "selftest/env.h"

namespace {

using namespace std::chrono_literals;
using testing_support::left_behind;
using testing_support::ProgramChild;
using Clock = std::chrono::steady_clock;

constexpr int RUNS_PER_SIGNAL = 50;
constexpr std::size_t SIDE_BY_SIDE = 4;

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return std::to_string(sig);
  }
}

class DevNull {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  DevNull(const DevNull&) = delete;
  DevNull& operator=(const DevNull&) = delete;
  ~DevNull() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One run in its own temporary folder, and the moment it is to be signalled.
struct SignalledRun {
  int sig = 0;
  std::chrono::microseconds after{0};
  selftest::TempDir tmp;
  std::unique_ptr<ProgramChild> run;
  Clock::time_point started;
};

// How long a whole run takes here: the median of three (the first run of a fresh build
// may take much longer than the rest).
std::chrono::microseconds whole_run_time(int out_fd) {
  std::vector<std::chrono::microseconds> times;
  for (int i = 0; i < 3; ++i) {
    selftest::TempDir tmp;
    const auto start = Clock::now();
    ProgramChild run({}, tmp.path(), out_fd);
    EXPECT_EQ(run.exit_status(), 0) << run.err();
    times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[1];
}

TEST(CutShort, ARunSignalledAtARandomMomentEndsByTheSignalAndLeavesNothing) {
  const DevNull null;
  const auto span = whole_run_time(null.fd());
  ASSERT_FALSE(HasFailure()) << "the program does not pass unsignalled";

  const auto seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::int64_t> moment(0, span.count());
  std::vector<int> signals;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signals.insert(signals.end(), RUNS_PER_SIGNAL, sig);
  std::shuffle(signals.begin(), signals.end(), rng);

  int cut_short = 0;
  for (std::size_t first = 0; first < signals.size(); first += SIDE_BY_SIDE) {
    std::vector<std::unique_ptr<SignalledRun>> batch;
    for (std::size_t i = first; i < std::min(first + SIDE_BY_SIDE, signals.size()); ++i) {
      auto r = std::make_unique<SignalledRun>();
      r->sig = signals[i];
      r->after = std::chrono::microseconds(moment(rng));
      r->started = Clock::now();
      r->run = std::make_unique<ProgramChild>(std::vector<std::string>{}, r->tmp.path(), null.fd());
      batch.push_back(std::move(r));
    }
    std::vector<SignalledRun*> by_moment;
    for (auto& r : batch) by_moment.push_back(r.get());
    std::sort(by_moment.begin(), by_moment.end(), [](const SignalledRun* a, const SignalledRun* b) {
      return a->started + a->after < b->started + b->after;
    });
    for (SignalledRun* r : by_moment) {
      std::this_thread::sleep_until(r->started + r->after);
      ::kill(r->run->pid(), r->sig);
    }
    for (auto& r : batch) {
      const int status = r->run->wait();
      const std::string what = signal_name(r->sig) + " " + std::to_string(r->after.count()) +
                               " us after the start (seed " + std::to_string(seed) + ")";
      const bool by_signal = WIFSIGNALED(status) && WTERMSIG(status) == r->sig;
      cut_short += by_signal ? 1 : 0;
      // A run that had ended before the signal came passed.
      EXPECT_TRUE(by_signal || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
          << what << ": wait status " << status << "\n"
          << r->run->err();
      EXPECT_EQ(left_behind(r->tmp.path()), std::vector<std::string>{}) << what;
    }
  }
  // The moments fall inside the runs, or the test shows nothing.
  EXPECT_GE(cut_short, static_cast<int>(signals.size()) / 2) << "seed " << seed;
}

}  // namespace
