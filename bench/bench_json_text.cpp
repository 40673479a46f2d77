// kiv's JSON reader beside the JSON library's own parse of the same text, for the files
// kiv reads: an alarm file of 10,000 entries, and the texts that once cost time or memory
// beyond their size (wide objects of 1 to 16 MiB, keys that share one hash, repeated keys
// deep down, 16 MiB of small values in an alarm file). Each reading also reports the heap
// that its result holds and the most heap that it held at once, per byte of text (the text
// itself not counted). The ratios are printed at the end, and for the wide objects the
// time per byte of the larger texts beside that of the 1 MiB one.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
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

// `{"k00000000":0,"k00000001":0,...}` of about `bytes`: the keys in order, or shuffled.
std::string wide_keys(std::size_t bytes, bool shuffled) {
  return stress::object_of(stress::numbered_keys(bytes / 14, shuffled));  // 14 bytes a member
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
const std::string WIDE_1M = wide_keys(std::size_t{1} << 20, false);
const std::string WIDE_4M = wide_keys(std::size_t{4} << 20, false);
const std::string WIDE_16M = wide_keys(std::size_t{16} << 20, false);
const std::string SHUFFLED_1M = wide_keys(std::size_t{1} << 20, true);
const std::string SHUFFLED_16M = wide_keys(std::size_t{16} << 20, true);
// 800,000 keys that std::hash gives one value, about 16 MiB.
const std::string COLLIDING_16M = stress::object_of(stress::colliding_keys(800'000));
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
void BM_wide_1m(benchmark::State& state) { reading(state, WIDE_1M, OURS); }
void BM_raw_wide_1m(benchmark::State& state) { reading(state, WIDE_1M, RAW_MAP); }
void BM_wide_4m(benchmark::State& state) { reading(state, WIDE_4M, OURS); }
void BM_raw_wide_4m(benchmark::State& state) { reading(state, WIDE_4M, RAW_MAP); }
void BM_wide_16m(benchmark::State& state) { reading(state, WIDE_16M, OURS); }
void BM_raw_wide_16m(benchmark::State& state) { reading(state, WIDE_16M, RAW_MAP); }
void BM_shuffled_1m(benchmark::State& state) { reading(state, SHUFFLED_1M, OURS); }
void BM_raw_shuffled_1m(benchmark::State& state) { reading(state, SHUFFLED_1M, RAW_MAP); }
void BM_shuffled_16m(benchmark::State& state) { reading(state, SHUFFLED_16M, OURS); }
void BM_raw_shuffled_16m(benchmark::State& state) { reading(state, SHUFFLED_16M, RAW_MAP); }
void BM_colliding_16m(benchmark::State& state) { reading(state, COLLIDING_16M, OURS); }
void BM_raw_colliding_16m(benchmark::State& state) { reading(state, COLLIDING_16M, RAW_MAP); }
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
BENCHMARK(BM_wide_1m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_wide_1m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wide_4m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_wide_4m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wide_16m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_wide_16m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_shuffled_1m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_shuffled_1m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_shuffled_16m)->Apply(few_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_shuffled_16m)->Apply(few_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_colliding_16m)->Apply(few_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_colliding_16m)->Apply(few_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deep_64k)->Apply(bench::pair_of);
BENCHMARK(BM_raw_deep_64k)->Apply(bench::pair_of);
BENCHMARK(BM_deep_1m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_deep_1m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deep_16m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_raw_deep_16m)->Apply(bench::pair_of)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_small_values_16m)->Apply(few_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_small_values_16m)->Apply(few_of)->Unit(benchmark::kMillisecond);

// Keeps the fastest time of each benchmark as well, for the time per byte of the texts of
// one shape at their sizes.
class Reporter final : public bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min")
        fastest_[run.run_name.function_name] = run.GetAdjustedRealTime();
    RatioReporter::ReportRuns(runs);
  }

  // "label  1.023x  (op / base per byte, min)": the time per byte of one text over that of
  // another, with the aim beside it when there is one.
  void print_per_byte(const char* label, const std::string& op, const std::string& op_text,
                      const std::string& base, const std::string& base_text, double aim = 0) const {
    const auto a = fastest_.find(op), b = fastest_.find(base);
    if (a == fastest_.end() || b == fastest_.end() || b->second <= 0) return;
    const double ratio = (a->second / static_cast<double>(op_text.size())) /
                         (b->second / static_cast<double>(base_text.size()));
    std::printf("%-28s %.3fx  (%s / %s per byte, min", label, ratio, op.c_str(), base.c_str());
    if (aim > 0) std::printf("; aim %.2fx: %s", aim, ratio <= aim ? "met" : "MISSED");
    std::printf(")\n");
  }

 private:
  std::map<std::string, double> fastest_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::initialize_interleaved(argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.print_ratio("alarm file, 10,000 entries:", "BM_alarm_file_10000", "BM_raw_alarm_file_10000", "min",
                       1.0);
  reporter.print_ratio("wide object, 1.8 MB:", "BM_wide", "BM_raw_wide");
  reporter.print_ratio("wide object, 1 MiB:", "BM_wide_1m", "BM_raw_wide_1m", "min", 1.0);
  reporter.print_ratio("wide object, 4 MiB:", "BM_wide_4m", "BM_raw_wide_4m", "min", 1.0);
  reporter.print_ratio("wide object, 16 MiB:", "BM_wide_16m", "BM_raw_wide_16m", "min", 1.0);
  reporter.print_per_byte("wide, per byte 4 / 1 MiB:", "BM_wide_4m", WIDE_4M, "BM_wide_1m", WIDE_1M, 1.5);
  reporter.print_per_byte("wide, per byte 16 / 1 MiB:", "BM_wide_16m", WIDE_16M, "BM_wide_1m", WIDE_1M, 1.5);
  reporter.print_ratio("shuffled keys, 1 MiB:", "BM_shuffled_1m", "BM_raw_shuffled_1m", "min", 1.0);
  reporter.print_ratio("shuffled keys, 16 MiB:", "BM_shuffled_16m", "BM_raw_shuffled_16m", "min", 1.0);
  reporter.print_per_byte("shuffled, per byte 16 / 1:", "BM_shuffled_16m", SHUFFLED_16M, "BM_shuffled_1m",
                          SHUFFLED_1M);
  reporter.print_ratio("colliding keys, 2 MB:", "BM_colliding", "BM_raw_colliding");
  reporter.print_ratio("the same, as alarm file:", "BM_colliding_alarm_file", "BM_raw_colliding");
  reporter.print_ratio("colliding keys, 16 MiB:", "BM_colliding_16m", "BM_raw_colliding_16m", "min", 1.0);
  reporter.print_ratio("deep repeats, 64 KiB:", "BM_deep_64k", "BM_raw_deep_64k");
  reporter.print_ratio("deep repeats, 1 MiB:", "BM_deep_1m", "BM_raw_deep_1m");
  reporter.print_ratio("deep repeats, 16 MiB:", "BM_deep_16m", "BM_raw_deep_16m");
  reporter.print_ratio("small values, 16 MiB:", "BM_small_values_16m", "BM_raw_small_values_16m");
  benchmark::Shutdown();
  return 0;
}
