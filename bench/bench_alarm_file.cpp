// The alarm file's write-back beside the raw work it stands for, in the same run: every
// iteration times `write_back` of ten reminders and a raw replace of the same bytes back to
// back (bench::run_pairs), each in a folder of its own.
//
//   raw: open the sibling (create, truncate), write the bytes, fsync, close, rename it
//   over the file: the least a replace that a crash cannot tear does;
//   raw with the folder synced: the same and an fsync of the folder, which makes the
//   rename itself durable, as the write-back does.
//
// The write-back adds to the latter the rendering of the entries, and writes a file without
// a name (O_TMPFILE) that it then links under a name of its own, where the raw replace
// opens its sibling by name; it takes no lock.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kiv/new_alarm.h"
#include "ratio.h"
#include "selftest/env.h"

namespace {

namespace fs = std::filesystem;
using kiv::new_alarm::AlarmEntry;

const std::vector<AlarmEntry>& entries() {
  static const std::vector<AlarmEntry> list = [] {
    std::vector<AlarmEntry> made;
    for (int i = 0; i < 10; ++i)
      made.push_back(
          {1'800'000'000 + 60 * i, "TIMED PULSE reminder " + std::to_string(i) + ": stand up and stretch"});
    return made;
  }();
  return list;
}

// The raw replace of `file` by `bytes` through its ".tmp" sibling.
void raw_replace(const fs::path& file, const std::string& bytes, bool sync_folder) {
  const fs::path sibling = file.string() + ".tmp";
  const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0)
    std::abort();
  ::close(fd);
  if (::rename(sibling.c_str(), file.c_str()) != 0) std::abort();
  if (!sync_folder) return;
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) std::abort();
  ::close(dir);
}

void write_back_against_raw(benchmark::State& state, bool sync_folder) {
  selftest::TempDir ours_dir, raw_dir;
  const auto ours_file = ours_dir.path() / "tovarik.json";
  const auto raw_file = raw_dir.path() / "tovarik.json";
  const std::string bytes = kiv::new_alarm::alarm_file_text(entries());
  bench::run_pairs(
      state, bench::no_setup, [&] { kiv::new_alarm::write_back(ours_file, entries()); },
      [&] { raw_replace(raw_file, bytes, sync_folder); });
  if (kiv::new_alarm::load_with_mtime(ours_file).first != entries())
    state.SkipWithError("the write-back wrote nothing");
}

void BM_write_back_vs_raw(benchmark::State& state) { write_back_against_raw(state, false); }
void BM_write_back_vs_raw_folder_synced(benchmark::State& state) { write_back_against_raw(state, true); }

BENCHMARK(BM_write_back_vs_raw)->Apply(bench::pairs);
BENCHMARK(BM_write_back_vs_raw_folder_synced)->Apply(bench::pairs);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_and_print(argc, argv, [](const bench::RatioReporter& reporter) {
    reporter.print_pair_ratio("write_back / raw:", "BM_write_back_vs_raw");
    reporter.print_pair_ratio("write_back / raw, folder synced:", "BM_write_back_vs_raw_folder_synced", 1.05);
  });
}
