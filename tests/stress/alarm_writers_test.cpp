// Many processes write one perch's alarm file back at once, as the poll loops and the
// new-alarm commands of a busy perch may: 400 processes, five write-backs each, all let go
// at the same moment. The writers of a folder take turns in the order they come, so the
// slowest one waits for the queue ahead of it, well inside the lock's bound, and none is
// dropped. A write-back reports nothing, so the kernel counts them: each one that is not
// dropped renames its sibling over the file once, and inotify reports every rename.
#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child.h"
#include "kiv/new_alarm.h"
#include "platform/file_lock.h"
#include "selftest/env.h"

namespace {

using namespace std::chrono_literals;

constexpr int PROCESSES = 400;
constexpr int WRITES_EACH = 5;
constexpr int WRITES = PROCESSES * WRITES_EACH;

// How long each write-back took, in microseconds, shared by the writer processes with the
// test.
struct Shared {
  std::atomic<std::int64_t> took_us[WRITES];
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// The renames onto `name` that the inotify descriptor has queued. The kernel merges an
// event into the one queued before it when the two are alike, so the watch takes the
// sibling's move away as well: the renames onto the file then never follow each other.
int renames_onto(int watch, const std::string& name) {
  int renames = 0;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) return renames;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name == event->name) ++renames;
      if ((event->mask & IN_Q_OVERFLOW) != 0) return -1;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

TEST(StressAlarmWriters, FourHundredProcessesDropNoWriteBack) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "tovarik.json";
  kiv::new_alarm::write_back(file, {});
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(watch, tmp.path().c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0)
      << std::strerror(errno);

  void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = new (memory) Shared();
  // Every writer waits on the pipe, and all of them go when the test closes it.
  stress::Pipe start;
  std::vector<stress::Child> writers;
  writers.reserve(PROCESSES);
  for (int p = 0; p < PROCESSES; ++p) {
    writers.emplace_back([&, p] {
      start.close_write();
      char byte = 0;
      (void)stress::read_bytes(start.read_end(), &byte, 1);
      for (int k = 0; k < WRITES_EACH; ++k) {
        const std::vector<kiv::new_alarm::AlarmEntry> entries{
            {1'700'000'000 + k, "writer " + std::to_string(p) + ", write-back " + std::to_string(k)}};
        const auto start = std::chrono::steady_clock::now();
        kiv::new_alarm::write_back(file, entries);
        shared->took_us[p * WRITES_EACH + k] =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count();
      }
    });
  }
  start.close_write();
  int clean = 0;
  for (auto& writer : writers) clean += writer.exited_cleanly() ? 1 : 0;
  EXPECT_EQ(clean, PROCESSES);

  const int renames = renames_onto(watch, file.filename());
  ::close(watch);
  std::vector<std::int64_t> took(WRITES);
  for (int i = 0; i < WRITES; ++i) took[i] = shared->took_us[i].load();
  ::munmap(memory, sizeof(Shared));
  std::sort(took.begin(), took.end());
  const auto ms = [&](double share) {
    return static_cast<double>(
               took[std::min<std::size_t>(WRITES - 1, static_cast<std::size_t>(share * WRITES))]) /
           1000;
  };
  // A write-back's time is its wait for a turn, bounded by LOCK_WAIT, and its own writing
  // and syncing, which is not.
  std::printf(
      "%d write-backs by %d processes, each with its wait: slowest %.1f ms (median %.1f, 90%% %.1f, "
      "99%% %.1f); a wait beyond %lld ms drops one\n",
      WRITES, PROCESSES, ms(1), ms(0.5), ms(0.9), ms(0.99),
      static_cast<long long>(platform::file_lock::LOCK_WAIT.count()));
  EXPECT_EQ(renames, WRITES) << "write-backs dropped: " << WRITES - renames;
}

}  // namespace
