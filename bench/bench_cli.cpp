// parse_cli builds the whole command definition for every call. These benchmarks time a
// parse of two typical lines and, beside them, the raw parts: building the definition
// alone, and matching plus conversion against a definition built once. The closing lines
// give the share of each parse spent building the definition.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace {

// The line poll support builds to start a poll again, and an alarm with a five-word body.
const std::vector<std::string> POLL_LINE{"kiv", "poll", "alpha-psyche", "listen", "--psyche"};
const std::vector<std::string> ALARM_LINE{"kiv", "new-alarm", "alpha", "+1h", "check", "the", "nightly", "build", "log"};

void BM_BuildDefinition(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cli::build_cli_command());
}
BENCHMARK(BM_BuildDefinition);

void parse(benchmark::State& state, const std::vector<std::string>& line) {
  for (auto _ : state) {
    auto parsed = cli::parse_cli(line);
    if (!parsed) state.SkipWithError("the line did not parse");
    benchmark::DoNotOptimize(parsed);
  }
}

void match_prebuilt(benchmark::State& state, const std::vector<std::string>& line) {
  const cli::CommandDef def = cli::build_cli_command();
  for (auto _ : state) {
    auto matches = cli::match_command_line(def, line);
    if (!matches) state.SkipWithError("the line did not match");
    auto parsed = cli::build_cli_from_matches(*matches);
    benchmark::DoNotOptimize(parsed);
  }
}

void BM_ParsePoll(benchmark::State& state) { parse(state, POLL_LINE); }
void BM_ParseNewAlarm(benchmark::State& state) { parse(state, ALARM_LINE); }
void BM_MatchPrebuiltPoll(benchmark::State& state) { match_prebuilt(state, POLL_LINE); }
void BM_MatchPrebuiltNewAlarm(benchmark::State& state) { match_prebuilt(state, ALARM_LINE); }
BENCHMARK(BM_ParsePoll);
BENCHMARK(BM_MatchPrebuiltPoll);
BENCHMARK(BM_ParseNewAlarm);
BENCHMARK(BM_MatchPrebuiltNewAlarm);

// The console report, keeping each benchmark's time per iteration for the closing lines.
class ShareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        nanoseconds_[run.benchmark_name()] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
  }

  void print_shares() const {
    const auto build = nanoseconds_.find("BM_BuildDefinition");
    if (build == nanoseconds_.end()) return;
    for (const char* name : {"BM_ParsePoll", "BM_ParseNewAlarm"}) {
      const auto parse = nanoseconds_.find(name);
      if (parse == nanoseconds_.end() || parse->second <= 0) continue;
      std::printf("%s: %.0f ns per parse, %.1f%% of it building the definition (%.0f ns)\n", name, parse->second,
                  100.0 * build->second / parse->second, build->second);
    }
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_shares();
  benchmark::Shutdown();
  return 0;
}
