// kiv's JSON reader beside the JSON library's own parse of the same text, for the files
// kiv reads: an alarm file of 10,000 entries, and the texts that once cost time or memory
// beyond their size (a wide object, one of keys that share one hash, repeated keys deep
// down, 16 MiB of small values in an alarm file). Each reading also reports the heap that
// its result holds and the most heap that it held at once, per byte of text (the text
// itself not counted). The ratios are printed at the end.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "../tests/support/colliding_keys.h"
#include "common/json_text.h"
#include "kiv/new_alarm.h"
#include "ratio.h"

// The heap in use and the most of it in use at once, counted by every allocation of the
// program.
namespace {
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  const std::size_t now = heap_now += ::malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void release(void* p) noexcept {
  if (!p) return;
  heap_now -= ::malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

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

// An alarm file of 16 MiB: empty texts and one entry.
std::string small_values() {
  const std::string entry = R"({"epoch": 4000000000, "message": "keep"})";
  std::string text = "[";
  while (text.size() + 3 + entry.size() + 1 <= kiv::new_alarm::ALARM_FILE_MAX_BYTES) text += R"("",)";
  return text + entry + "]";
}

const std::string ALARMS = alarm_file(10'000);
const std::string WIDE = wide_object();
// 64,000 keys that std::hash gives one value, about 2 MB, in an alarm array.
const std::string COLLIDING = "[" + stress::object_of(stress::colliding_keys(64'000)) + "]";
const std::string DEEP_64K = deep_repeats(std::size_t{64} << 10);
const std::string DEEP_1M = deep_repeats(std::size_t{1} << 20);
const std::string DEEP_16M = deep_repeats(std::size_t{16} << 20);
const std::string SMALL_16M = small_values();

const auto OURS = [](const std::string& text) { return common::json_text::parse(text); };
const auto OURS_ALARMS = [](const std::string& text) {
  return kiv::new_alarm::alarm_entries_from_text(text);
};
const auto RAW = [](const std::string& text) { return nlohmann::ordered_json::parse(text); };
// The library's object type with ordered members searches them one by one for every key:
// for the wide objects the baseline is its plain object type, a sorted tree.
const auto RAW_MAP = [](const std::string& text) { return nlohmann::json::parse(text); };

template <class Read>
void reading(benchmark::State& state, const std::string& text, Read read) {
  for (auto _ : state) benchmark::DoNotOptimize(read(text));
  const double bytes = static_cast<double>(text.size());
  const std::size_t before = heap_now;
  heap_peak = before;
  {
    const auto kept = read(text);
    benchmark::DoNotOptimize(kept);
    state.counters["heap_per_byte"] = static_cast<double>(heap_now - before) / bytes;
  }
  state.counters["peak_per_byte"] = static_cast<double>(heap_peak - before) / bytes;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Three repetitions of one iteration, for the readings that take a second or more.
void few_of(benchmark::internal::Benchmark* b) {
  b->Repetitions(3)->Iterations(1)->ReportAggregatesOnly(true)->ComputeStatistics("min", bench::fastest);
}

void BM_alarm_file_10000(benchmark::State& state) { reading(state, ALARMS, OURS_ALARMS); }
void BM_raw_alarm_file_10000(benchmark::State& state) { reading(state, ALARMS, RAW); }
void BM_wide(benchmark::State& state) { reading(state, WIDE, OURS); }
void BM_raw_wide(benchmark::State& state) { reading(state, WIDE, RAW_MAP); }
void BM_colliding(benchmark::State& state) { reading(state, COLLIDING, OURS); }
void BM_colliding_alarm_file(benchmark::State& state) { reading(state, COLLIDING, OURS_ALARMS); }
void BM_raw_colliding(benchmark::State& state) { reading(state, COLLIDING, RAW_MAP); }
void BM_deep_64k(benchmark::State& state) { reading(state, DEEP_64K, OURS); }
void BM_raw_deep_64k(benchmark::State& state) { reading(state, DEEP_64K, RAW); }
void BM_deep_1m(benchmark::State& state) { reading(state, DEEP_1M, OURS); }
void BM_raw_deep_1m(benchmark::State& state) { reading(state, DEEP_1M, RAW); }
void BM_deep_16m(benchmark::State& state) { reading(state, DEEP_16M, OURS); }
void BM_raw_deep_16m(benchmark::State& state) { reading(state, DEEP_16M, RAW); }
void BM_small_values_16m(benchmark::State& state) { reading(state, SMALL_16M, OURS_ALARMS); }
void BM_raw_small_values_16m(benchmark::State& state) { reading(state, SMALL_16M, RAW); }

BENCHMARK(BM_alarm_file_10000)->Apply(bench::pair_of);
BENCHMARK(BM_raw_alarm_file_10000)->Apply(bench::pair_of);
BENCHMARK(BM_wide)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_wide)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_colliding)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_colliding_alarm_file)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_colliding)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deep_64k)->Apply(bench::pair_of);
BENCHMARK(BM_raw_deep_64k)->Apply(bench::pair_of);
BENCHMARK(BM_deep_1m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_deep_1m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deep_16m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_raw_deep_16m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_small_values_16m)->Apply(few_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_small_values_16m)->Apply(few_of)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_and_print(argc, argv, [](const bench::RatioReporter& reporter) {
    reporter.print_ratio("alarm file, 10,000 entries:", "BM_alarm_file_10000", "BM_raw_alarm_file_10000",
                         "min", 1.0);
    reporter.print_ratio("wide object, 1.8 MB:", "BM_wide", "BM_raw_wide");
    reporter.print_ratio("colliding keys, 2 MB:", "BM_colliding", "BM_raw_colliding");
    reporter.print_ratio("the same, as alarm file:", "BM_colliding_alarm_file", "BM_raw_colliding");
    reporter.print_ratio("deep repeats, 64 KiB:", "BM_deep_64k", "BM_raw_deep_64k");
    reporter.print_ratio("deep repeats, 1 MiB:", "BM_deep_1m", "BM_raw_deep_1m");
    reporter.print_ratio("deep repeats, 16 MiB:", "BM_deep_16m", "BM_raw_deep_16m");
    reporter.print_ratio("small values, 16 MiB:", "BM_small_values_16m", "BM_raw_small_values_16m");
  });
}
