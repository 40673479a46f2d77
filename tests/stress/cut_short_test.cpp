// kiv-selftest ended by SIGINT, SIGTERM or SIGHUP at a random moment of its run ends by
// that signal and leaves nothing in its temporary folder.
//
// Four runs go side by side at any time, each with a temporary folder of its own. A run's
// moment is a point of its own progress, not of the clock: the signal goes once a random
// number of its report's lines has been read (none: as it starts; all: as it ends), so
// that a loaded machine, which stretches a run, moves no moment outside it. The seed is
// printed with any failure.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/program_child.h"
#include "selftest/env.h"

namespace {

using testing_support::left_behind;
using testing_support::ProgramChild;

constexpr int RUNS_PER_SIGNAL = 50;
constexpr std::size_t SIDE_BY_SIDE = 4;
// The lines of a whole pretty report: "running 116 tests", one per check, a blank line and
// the result line.
constexpr int REPORT_LINES = 1 + 116 + 2;

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return std::to_string(sig);
  }
}

// Reads up to and with the next line feed; false at the end of the stream.
bool read_line(int fd) {
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
  }
}

// A run to signal, and how it went.
struct SignalledRun {
  int sig = 0;
  int after_lines = 0;  // of its report, read before the signal
  int status = 0;
  std::string err;
  std::vector<std::string> left;
};

// Starts the run in a temporary folder of its own, signals it at its moment, reads the
// rest of its report and notes how it ended and what it left.
void run_and_signal(SignalledRun& r) {
  selftest::TempDir tmp;
  stress::Pipe out;
  ProgramChild run({}, tmp.path(), out.write_end());
  out.close_write();
  for (int i = 0; i < r.after_lines && read_line(out.read_end()); ++i) {
  }
  ::kill(run.pid(), r.sig);
  while (read_line(out.read_end())) {
  }
  r.status = run.wait();
  r.err = run.err();
  r.left = left_behind(tmp.path());
}

TEST(CutShort, ARunSignalledAtARandomMomentEndsByTheSignalAndLeavesNothing) {
  {
    selftest::TempDir tmp;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ProgramChild whole({}, tmp.path(), null);
    ::close(null);
    ASSERT_EQ(whole.exit_status(), 0) << "the program does not pass unsignalled:\n" << whole.err();
  }

  const auto seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> moment(0, REPORT_LINES);
  std::vector<int> signals;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signals.insert(signals.end(), RUNS_PER_SIGNAL, sig);
  std::shuffle(signals.begin(), signals.end(), rng);

  std::vector<SignalledRun> runs(signals.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].sig = signals[i];
    runs[i].after_lines = moment(rng);
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> lanes;
  for (std::size_t lane = 0; lane < SIDE_BY_SIDE; ++lane)
    lanes.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < runs.size();) run_and_signal(runs[i]);
    });
  for (auto& lane : lanes) lane.join();

  int cut_short = 0;
  for (const auto& r : runs) {
    const std::string what = signal_name(r.sig) + " after " + std::to_string(r.after_lines) +
                             " lines of the report (seed " + std::to_string(seed) + ")";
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
