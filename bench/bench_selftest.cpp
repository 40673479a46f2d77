// The whole self-test program, run as a child process ten times, beside its floor: the
// longest wait that one of its checks must make, a sleep of 150 ms, timed ten times in the
// same run. Each run of the program is timed from fork to the end of wait4, with its
// output sent to /dev/null. Printed at the end: the ratio of the medians, and the peak
// memory of the program (the largest resident set of the ten runs, from wait4).
//
// Run it under `taskset -c 0,1` to see the program on two cores.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <benchmark/benchmark.h>

#include "ratio.h"

namespace {

long peak_rss_kib = 0;  // ru_maxrss is in KiB on Linux

// Runs kiv-selftest once; false when it could not run or a check failed.
bool run_selftest() {
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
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

void BM_selftest(benchmark::State& state) {
  for (auto _ : state)
    if (!run_selftest()) state.SkipWithError("kiv-selftest did not pass");
}

void BM_sleep_150ms(benchmark::State& state) {
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// One run per repetition, ten repetitions, compared by their medians.
void ten_runs(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_selftest)->Apply(ten_runs);
BENCHMARK(BM_sleep_150ms)->Apply(ten_runs);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_and_print(argc, argv, [](const bench::RatioReporter& reporter) {
    reporter.print_ratio("kiv-selftest:", "BM_selftest", "BM_sleep_150ms", "median", 1.2);
    if (peak_rss_kib > 0) std::printf("%-28s %ld KiB\n", "kiv-selftest peak memory:", peak_rss_kib);
    // The cores this run may use (taskset narrows them; the machine's count does not change).
    cpu_set_t cores;
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0)
      std::printf("%-28s %d\n", "cores of this run:", CPU_COUNT(&cores));
  });
}
