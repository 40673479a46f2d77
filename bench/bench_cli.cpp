// parse_cli builds the whole command definition for every call. These benchmarks time a
// parse of two typical lines and, beside them, the raw parts: building the definition
// alone, and matching plus conversion against a definition built once. The closing lines
// give the share of each parse spent building the definition.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cli/cli.h"

namespace {

// The line poll support builds to start a poll again, and an alarm with a five-word body.
const std::vector<std::string> POLL_LINE{"kiv", "poll", "alpha-psyche", "listen", "--psyche"};
const std::vector<std::string> ALARM_LINE{"kiv", "new-alarm", "alpha", "+1h", "check",
                                          "the", "nightly",   "build", "log"};

void BM_BuildDefinition(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cli::build_cli_command());
}
// The machine may be shared: each benchmark runs five times and the medians are compared.
BENCHMARK(BM_BuildDefinition)->Repetitions(5)->ReportAggregatesOnly(true);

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
BENCHMARK(BM_ParsePoll)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MatchPrebuiltPoll)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseNewAlarm)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MatchPrebuiltNewAlarm)->Repetitions(5)->ReportAggregatesOnly(true);

// The console report (plain, also in a log), keeping each benchmark's median CPU time per
// iteration for the closing lines.
class ShareReporter : public benchmark::ConsoleReporter {
 public:
  ShareReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        nanoseconds_[run.run_name.function_name] =
            run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
  }

  // The share of a parse spent building the definition, two ways: the definition built
  // alone against the parse, and the parse less matching against a prebuilt definition.
  void print_shares() const {
    const double build = time_of("BM_BuildDefinition");
    for (const char* line : {"Poll", "NewAlarm"}) {
      const double parse = time_of(std::string("BM_Parse") + line);
      const double prebuilt = time_of(std::string("BM_MatchPrebuilt") + line);
      if (build <= 0 || parse <= 0 || prebuilt <= 0) continue;
      std::printf(
          "parse_cli, %s line: %.0f ns per parse. Share building the definition: %.1f%% (built alone, %.0f ns), "
          "%.1f%% (the parse less matching on a prebuilt definition, %.0f ns)\n",
          line, parse, 100.0 * build / parse, build, 100.0 * (parse - prebuilt) / parse, prebuilt);
    }
  }

 private:
  double time_of(const std::string& name) const {
    const auto found = nanoseconds_.find(name);
    return found == nanoseconds_.end() ? 0 : found->second;
  }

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
