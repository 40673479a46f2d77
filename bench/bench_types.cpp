// Perch-record reading and writing beside a plain nlohmann parse and dump of the same
// text: the floor for any reader that builds a JSON document. The ratios are printed at
// the end.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/types.h"
#include "ratio.h"

namespace {

const std::string RECORD =
    R"({"kiv_id":"alpha-psyche","started":"2026-12-15 18:00:00 PT","mode":"capsule","pid":4242,)"
    R"("session_id":"1767225600500000000-4242","state":"psyche","parent_pid":77,"agent_id":"alpha"})";

void BM_deserialize_info_json(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(common::types::deserialize_info_json(RECORD));
}
BENCHMARK(BM_deserialize_info_json)->Apply(bench::pair_of);

void BM_raw_nlohmann_parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(RECORD));
}
BENCHMARK(BM_raw_nlohmann_parse)->Apply(bench::pair_of);

void BM_serialize_info_json(benchmark::State& state) {
  const auto info = common::types::deserialize_info_json(RECORD).value();
  for (auto _ : state) benchmark::DoNotOptimize(common::types::serialize_info_json(info));
}
BENCHMARK(BM_serialize_info_json)->Apply(bench::pair_of);

void BM_raw_nlohmann_dump(benchmark::State& state) {
  const auto doc = nlohmann::ordered_json::parse(RECORD);
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
}
BENCHMARK(BM_raw_nlohmann_dump)->Apply(bench::pair_of);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_and_print(argc, argv, [](const bench::RatioReporter& reporter) {
    reporter.print_ratio("deserialize_info_json:", "BM_deserialize_info_json", "BM_raw_nlohmann_parse", "min",
                         1.0);
    reporter.print_ratio("serialize_info_json:", "BM_serialize_info_json", "BM_raw_nlohmann_dump");
  });
}
