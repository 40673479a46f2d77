// Many processes write one perch's alarm file back at once, as the poll loops and the
// new-alarm commands of a busy perch may: 400 processes, five write-backs each, all let go
// at the same moment, while a reader loads the file. Each writer writes a file of its own
// and renames it over the alarm file, so none waits for another and none is dropped, and
// every load gives one writer's whole list. A write-back reports nothing, so the kernel
// counts them: each one renames its file over the alarm file once, and inotify reports
// every rename. No bound of time: a loaded machine only makes the test take longer.
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child.h"
#include "kiv/new_alarm.h"
#include "selftest/env.h"

namespace {

constexpr int PROCESSES = 400;
constexpr int WRITES_EACH = 5;
constexpr int WRITES = PROCESSES * WRITES_EACH;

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

// The list that writer `p` writes back the `k`th time.
std::vector<kiv::new_alarm::AlarmEntry> written_by(int p, int k) {
  return {{1'700'000'000 + k, "writer " + std::to_string(p) + ", write-back " + std::to_string(k)}};
}

TEST(StressAlarmWriters, FourHundredProcessesDropNoWriteBack) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "tovarik.json";
  kiv::new_alarm::write_back(file, {});
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(watch, tmp.path().c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0)
      << std::strerror(errno);

  // Every writer waits on the pipe, and all of them go when the test closes it.
  stress::Pipe start;
  std::vector<stress::Child> writers;
  writers.reserve(PROCESSES);
  for (int p = 0; p < PROCESSES; ++p) {
    writers.emplace_back([&, p] {
      start.close_write();
      char byte = 0;
      (void)stress::read_bytes(start.read_end(), &byte, 1);
      for (int k = 0; k < WRITES_EACH; ++k) kiv::new_alarm::write_back(file, written_by(p, k));
    });
  }
  // The reader loads the file until every writer has ended: each load is the empty list
  // written first or one writer's whole list.
  std::atomic<int> running{PROCESSES};
  std::thread reaper([&] {
    for (auto& writer : writers) {
      EXPECT_TRUE(writer.exited_cleanly());
      --running;
    }
  });
  start.close_write();
  int loads = 0, torn = 0;
  std::string first_torn;
  while (running > 0) {
    const auto entries = kiv::new_alarm::load_with_mtime(file).first;
    ++loads;
    bool whole = entries.empty();
    if (entries.size() == 1) {
      int p = -1, k = -1;
      whole = std::sscanf(entries[0].message.c_str(), "writer %d, write-back %d", &p, &k) == 2 && p >= 0 &&
              p < PROCESSES && k >= 0 && k < WRITES_EACH && entries == written_by(p, k);
    }
    if (!whole && torn++ == 0) first_torn = std::to_string(entries.size()) + " entries";
  }
  reaper.join();

  const int renames = renames_onto(watch, file.filename());
  ::close(watch);
  std::printf("%d write-backs by %d processes, %d loads beside them\n", WRITES, PROCESSES, loads);
  EXPECT_EQ(torn, 0) << "of " << loads << " loads; the first gave " << first_torn;
  EXPECT_EQ(renames, WRITES) << "write-backs dropped: " << WRITES - renames;
  EXPECT_EQ(kiv::new_alarm::load_with_mtime(file).first.size(), 1u);
}

}  // namespace
