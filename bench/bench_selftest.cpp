// The whole self-test program, run as a child process ten times on two processors and ten
// times on all that this run may use, beside its floor: the longest wait that one of its
// checks must make, a sleep of 150 ms, timed ten times in the same run. Beside them, ten
// runs of the program that select its longest check alone: what a run costs beyond the
// floor with no other check in it (the process start, that check's own bind and drop, the
// scratch home). The repetitions of the four are interleaved at random, so that all meet
// the same load of the machine. Each run of the program is timed from fork to the end of
// wait4, with its output sent to /dev/null; the child is held to its processors (the first
// of this run's) before it starts the program. Printed at the end: the ratio of the
// medians for each processor count, the same for the longest check alone, and the peak
// memory of the program (the largest resident set of its runs, from wait4).
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"

namespace {

long peak_rss_kib = 0;  // ru_maxrss is in KiB on Linux

cpu_set_t this_runs_processors() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) CPU_SET(0, &cores);
  return cores;
}

// The first `count` processors of this run.
cpu_set_t first_processors(int count) {
  const cpu_set_t all = this_runs_processors();
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  return some;
}

const int ALL_PROCESSORS = [] {
  const cpu_set_t all = this_runs_processors();
  return CPU_COUNT(&all);
}();

// The check whose wait is the floor: its listener waits out a capped time-out of 150 ms.
constexpr const char* LONGEST_CHECK =
    "common::listener::tests::blocking_until_respects_long_deadline_capped_by_timeout";

// Runs kiv-selftest once on `processors` processors, all its checks or (with `only`) the
// one check of that full name; false when it could not run or a check failed.
bool run_selftest(int processors, const char* only = nullptr) {
  const cpu_set_t cores = first_processors(processors);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::sched_setaffinity(0, sizeof cores, &cores) != 0) ::_exit(126);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    if (only != nullptr)
      ::execl(KIV_SELFTEST_PATH, KIV_SELFTEST_PATH, "--exact", only, static_cast<char*>(nullptr));
    else
      ::execl(KIV_SELFTEST_PATH, KIV_SELFTEST_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(devnull);
  if (pid < 0) return false;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  peak_rss_kib = std::max(peak_rss_kib, usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_sleep_150ms(benchmark::State& state) {
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// One run per repetition, ten repetitions, compared by their medians.
void ten_runs(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Two processors, and all of this run's when it has more.
std::vector<int> processor_counts() {
  std::vector<int> counts;
  if (ALL_PROCESSORS > 2) counts.push_back(2);
  counts.push_back(ALL_PROCESSORS);
  return counts;
}

std::string selftest_benchmark(int processors) { return "BM_selftest_on_" + std::to_string(processors); }

}  // namespace

int main(int argc, char** argv) {
  for (const int processors : processor_counts())
    benchmark::RegisterBenchmark(selftest_benchmark(processors).c_str(), [processors](
                                                                             benchmark::State& state) {
      for (auto _ : state)
        if (!run_selftest(processors)) state.SkipWithError("kiv-selftest did not pass");
    })->Apply(ten_runs);
  benchmark::RegisterBenchmark("BM_longest_check_alone", [](benchmark::State& state) {
    for (auto _ : state)
      if (!run_selftest(ALL_PROCESSORS, LONGEST_CHECK)) state.SkipWithError("kiv-selftest did not pass");
  })->Apply(ten_runs);
  benchmark::RegisterBenchmark("BM_sleep_150ms", BM_sleep_150ms)->Apply(ten_runs);
  return bench::run_and_print(argc, argv, [](const bench::RatioReporter& reporter) {
    for (const int processors : processor_counts()) {
      const std::string label = "kiv-selftest, " + std::to_string(processors) + " processors:";
      reporter.print_ratio(label.c_str(), selftest_benchmark(processors), "BM_sleep_150ms", "median", 1.2);
    }
    reporter.print_ratio("the longest check alone:", "BM_longest_check_alone", "BM_sleep_150ms", "median");
    if (peak_rss_kib > 0) std::printf("%-28s %ld KiB\n", "kiv-selftest peak memory:", peak_rss_kib);
  });
}
