// kiv-selftest ended by SIGINT, SIGTERM or SIGHUP at a random moment of its run ends by
// that signal and leaves nothing in its temporary folder.
//
// Four runs go side by side at any time, each with a temporary folder of its own, and each
// is signalled at a random moment within the time that a whole run takes on this build and
// this machine (measured first). The seed is printed with any failure.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// A run to signal, and how it went.
struct SignalledRun {
  int sig = 0;
  std::chrono::microseconds after{0};  // from its start to its signal
  int status = 0;
  std::string err;
  std::vector<std::string> left;
};

// Starts the run in a temporary folder of its own, signals it at its moment and notes how
// it ended and what it left.
void run_and_signal(SignalledRun& r, int out_fd) {
  selftest::TempDir tmp;
  const auto started = Clock::now();
  ProgramChild run({}, tmp.path(), out_fd);
  std::this_thread::sleep_until(started + r.after);
  ::kill(run.pid(), r.sig);
  r.status = run.wait();
  r.err = run.err();
  r.left = left_behind(tmp.path());
}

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

  std::vector<SignalledRun> runs(signals.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].sig = signals[i];
    runs[i].after = std::chrono::microseconds(moment(rng));
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> lanes;
  for (std::size_t lane = 0; lane < SIDE_BY_SIDE; ++lane)
    lanes.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < runs.size();) run_and_signal(runs[i], null.fd());
    });
  for (auto& lane : lanes) lane.join();

  int cut_short = 0;
  for (const auto& r : runs) {
    const std::string what = signal_name(r.sig) + " " + std::to_string(r.after.count()) +
                             " us after the start (seed " + std::to_string(seed) + ")";
    const bool by_signal = WIFSIGNALED(r.status) && WTERMSIG(r.status) == r.sig;
    cut_short += by_signal ? 1 : 0;
    // A run that had ended before the signal came passed.
    EXPECT_TRUE(by_signal || (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0))
        << what << ": wait status " << r.status << "\n"
        << r.err;
    EXPECT_EQ(r.left, std::vector<std::string>{}) << what;
  }
  // The moments fall inside the runs, or the test shows nothing.
  EXPECT_GE(cut_short, static_cast<int>(signals.size()) / 2) << "seed " << seed;
}

}  // namespace
