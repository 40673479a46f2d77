#pragma once
// What the benchmark programs that set an operation beside its raw baseline share, and
// the ratio lines they print after the run.
//
// Two ways of setting an operation beside its baseline:
//
//   pair_of: the two run as separate benchmarks, their repetitions interleaved at random,
//   and the ratio compares the fastest repetition of each (on a shared machine the load of
//   others only ever adds time, so the minimum is the steadiest measure of our own cost).
//
//   run_pairs: one benchmark whose every iteration times the operation and its baseline
//   back to back, taking turns at going first, so that both meet the same load of the
//   machine within a millisecond; the ratio is the median of the ratios of the pairs.
//   Where the machine is shared, this holds steadier than the minima of two benchmarks
//   that ran seconds apart.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

inline double fastest(const std::vector<double>& times) {
  return *std::min_element(times.begin(), times.end());
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Ten repetitions, reported as aggregates only, with the minimum among them.
inline void pair_of(benchmark::internal::Benchmark* b) {
  b->Repetitions(10)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest);
}

// Five repetitions of a run_pairs benchmark, reported as aggregates only.
inline void pairs(benchmark::internal::Benchmark* b) { b->Repetitions(5)->ReportAggregatesOnly(true); }

// Times `ours` and `raw` one after the other in every iteration, each going first every
// other time; `setup` runs before each of them, untimed (it puts the data back where the
// operation expects it). Counters: the median time of each side in microseconds (ours_us,
// raw_us) and the median of the ratios ours / raw of the pairs (ratio).
template <class Setup, class Ours, class Raw>
void run_pairs(benchmark::State& state, Setup&& setup, Ours&& ours, Raw&& raw) {
  std::vector<double> ours_us, raw_us, ratios;
  const auto timed = [&setup](auto& op) {
    setup();
    const auto start = std::chrono::steady_clock::now();
    op();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  bool ours_first = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (ours_first) {
      a = timed(ours);
      b = timed(raw);
    } else {
      b = timed(raw);
      a = timed(ours);
    }
    ours_first = !ours_first;
    ours_us.push_back(a);
    raw_us.push_back(b);
    ratios.push_back(a / b);
  }
  state.counters["ours_us"] = median(ours_us);
  state.counters["raw_us"] = median(raw_us);
  state.counters["ratio"] = median(ratios);
}

inline void no_setup() {}

// Keeps the aggregates of every benchmark for the ratio lines. Colour only on a terminal.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate) continue;
      const std::string key = run.run_name.function_name + "/" + run.aggregate_name;
      times_[key] = run.GetAdjustedRealTime();
      if (const auto ratio = run.counters.find("ratio"); ratio != run.counters.end())
        ratios_[key] = ratio->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // For pair_of: "label  1.023x  (op / raw, min)" from the given aggregate of both, with
  // the aim beside it when there is one.
  void print_ratio(const char* label, const std::string& op, const std::string& raw,
                   const std::string& aggregate = "min", double aim = 0) const {
    const auto a = times_.find(op + "/" + aggregate), b = times_.find(raw + "/" + aggregate);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    const double ratio = a->second / b->second;
    std::printf("%-28s %.3fx  (%s / %s, %s", label, ratio, op.c_str(), raw.c_str(), aggregate.c_str());
    if (aim > 0) std::printf("; aim %.2fx: %s", aim, ratio <= aim ? "met" : "MISSED");
    std::printf(")\n");
  }

  // For run_pairs: "label  1.023x  (name, median of the pairs)", with the aim beside it
  // when there is one.
  void print_pair_ratio(const char* label, const std::string& name, double aim = 0) const {
    const auto ratio = ratios_.find(name + "/median");
    if (ratio == ratios_.end()) return;
    std::printf("%-28s %.3fx  (%s, median of the pairs", label, ratio->second, name.c_str());
    if (aim > 0) std::printf("; aim %.2fx: %s", aim, ratio->second <= aim ? "met" : "MISSED");
    std::printf(")\n");
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> ratios_;
};

// Initializes Google Benchmark with random interleaving on, unless the command line says
// otherwise (a later flag wins).
inline void initialize_interleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
}

// Runs the benchmarks that the command line selects, random interleaving on, then hands
// the reporter to `print_ratios` for the lines after the run. The program's exit status.
template <class PrintRatios>
int run_and_print(int argc, char** argv, PrintRatios&& print_ratios) {
  initialize_interleaved(argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
