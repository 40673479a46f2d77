// kiv's JSON reader beside the JSON library's own parse of the same text, for the files
// kiv reads: an alarm file of 10,000 entries, and the texts that once cost time or memory
// beyond their size (a wide object, repeated keys deep down). Each reading also reports
// the memory its document holds per byte of text (heap in use while the document lives).
// The ratios are printed at the end.
#include <malloc.h>

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "kiv/new_alarm.h"
#include "ratio.h"

namespace {

std::string alarm_file(int entries) {
  std::vector<kiv::new_alarm::AlarmEntry> list;
  for (int i = 0; i < entries; ++i)
    list.push_back({1'700'000'000 + i, "check the build " + std::to_string(i)});
  return kiv::new_alarm::alarm_file_text(list);
}

// One object of 160,000 members, about 1.8 MB.
std::string wide_object() {
  std::string text = "[{";
  for (int i = 0; i < 160'000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}]";
}

// 500 levels of objects, then the key "k" repeated until the text is `bytes` long, inside
// an alarm array.
std::string deep_repeats(std::size_t bytes) {
  std::string text = "[";
  for (int i = 0; i < 500; ++i) text += R"({"a":)";
  text += R"({"k":0)";
  while (text.size() + 502 < bytes) text += R"(,"k":0)";
  return text + "}" + std::string(500, '}') + "]";
}

const std::string ALARMS = alarm_file(10'000);
const std::string WIDE = wide_object();
const std::string DEEP_64K = deep_repeats(std::size_t{64} << 10);
const std::string DEEP_1M = deep_repeats(std::size_t{1} << 20);
const std::string DEEP_16M = deep_repeats(std::size_t{16} << 20);

// Heap bytes that `read` leaves in use while what it returns lives, per byte of text.
template <class Read>
double memory_per_byte(const std::string& text, Read read) {
  const auto before = ::mallinfo2().uordblks;
  const auto kept = read(text);
  const auto after = ::mallinfo2().uordblks;
  benchmark::DoNotOptimize(kept);
  return static_cast<double>(after - before) / static_cast<double>(text.size());
}

const auto OURS = [](const std::string& text) { return common::json_text::parse(text); };
const auto RAW = [](const std::string& text) { return nlohmann::ordered_json::parse(text); };
// The library's object type with ordered members searches them one by one for every key:
// for the wide object the baseline is its plain object type, a sorted tree.
const auto RAW_MAP = [](const std::string& text) { return nlohmann::json::parse(text); };

template <class Read>
void reading(benchmark::State& state, const std::string& text, Read read) {
  for (auto _ : state) benchmark::DoNotOptimize(read(text));
  state.counters["heap_per_byte"] = memory_per_byte(text, read);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_alarm_file_10000(benchmark::State& state) {
  reading(state, ALARMS,
          [](const std::string& text) { return kiv::new_alarm::alarm_entries_from_text(text); });
}
void BM_raw_alarm_file_10000(benchmark::State& state) { reading(state, ALARMS, RAW); }
void BM_wide(benchmark::State& state) { reading(state, WIDE, OURS); }
void BM_raw_wide(benchmark::State& state) { reading(state, WIDE, RAW_MAP); }
void BM_deep_64k(benchmark::State& state) { reading(state, DEEP_64K, OURS); }
void BM_raw_deep_64k(benchmark::State& state) { reading(state, DEEP_64K, RAW); }
void BM_deep_1m(benchmark::State& state) { reading(state, DEEP_1M, OURS); }
void BM_raw_deep_1m(benchmark::State& state) { reading(state, DEEP_1M, RAW); }
void BM_deep_16m(benchmark::State& state) { reading(state, DEEP_16M, OURS); }
void BM_raw_deep_16m(benchmark::State& state) { reading(state, DEEP_16M, RAW); }

BENCHMARK(BM_alarm_file_10000)->Apply(bench::pair_of);
BENCHMARK(BM_raw_alarm_file_10000)->Apply(bench::pair_of);
BENCHMARK(BM_wide)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_wide)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deep_64k)->Apply(bench::pair_of);
BENCHMARK(BM_raw_deep_64k)->Apply(bench::pair_of);
BENCHMARK(BM_deep_1m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_deep_1m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deep_16m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_raw_deep_16m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_and_print(argc, argv, [](const bench::RatioReporter& reporter) {
    reporter.print_ratio("alarm file, 10,000 entries:", "BM_alarm_file_10000", "BM_raw_alarm_file_10000",
                         "min", 1.0);
    reporter.print_ratio("wide object, 1.8 MB:", "BM_wide", "BM_raw_wide");
    reporter.print_ratio("deep repeats, 64 KiB:", "BM_deep_64k", "BM_raw_deep_64k");
    reporter.print_ratio("deep repeats, 1 MiB:", "BM_deep_1m", "BM_raw_deep_1m");
    reporter.print_ratio("deep repeats, 16 MiB:", "BM_deep_16m", "BM_raw_deep_16m");
  });
}
