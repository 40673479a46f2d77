#pragma once
// Writers rewrite one file over and over, each always with its own content, while a reader
// reads it: every read must see the whole content of one of them. The writers run as
// threads of this process or as forked processes.
#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"

namespace stress {

enum class Writers { threads, processes };

inline void PrintTo(Writers writers, std::ostream* out) {
  *out << (writers == Writers::threads ? "threads" : "processes");
}

// Names the instances of a test that takes Writers as its parameter.
inline std::string writers_name(const ::testing::TestParamInfo<Writers>& info) {
  return info.param == Writers::threads ? "Threads" : "Processes";
}

struct RaceOutcome {
  int reads = 0;
  int torn = 0;            // reads that the check refused
  std::string first_torn;  // what the first of them saw
  bool writers_ok = true;  // every write succeeded
};

// Runs each of `writes` `rounds` times, all at once, and `read` until they are done. A
// write returns whether it succeeded; `read` returns an empty text for a read it accepts
// and otherwise what it saw.
inline RaceOutcome race_rewrites(Writers writers, int rounds,
                                 const std::vector<std::function<bool()>>& writes,
                                 const std::function<std::string()>& read) {
  std::atomic<bool> failed{false};
  // A writer process that fails leaves with a status other than 0.
  const auto repeat = [&](const std::function<bool()>& write) {
    return [&, rounds] {
      for (int i = 0; i < rounds; ++i)
        if (!write()) {
          if (writers == Writers::processes) ::_exit(CHILD_FAILED);
          failed = true;
        }
    };
  };
  RaceOutcome outcome;
  std::atomic<bool> done{false};
  // A watcher tells the reader when every writer has finished. Processes are forked here,
  // while this process has no other thread.
  std::vector<Child> children;
  std::thread watcher;
  if (writers == Writers::threads) {
    watcher = std::thread([&] {
      std::vector<std::thread> threads;
      for (const auto& write : writes) threads.emplace_back(repeat(write));
      for (auto& thread : threads) thread.join();
      done = true;
    });
  } else {
    children.reserve(writes.size());
    for (const auto& write : writes) children.emplace_back(repeat(write));
    watcher = std::thread([&] {
      for (auto& child : children)
        if (!child.exited_cleanly()) outcome.writers_ok = false;
      done = true;
    });
  }
  while (!done) {
    const std::string seen = read();
    ++outcome.reads;
    if (!seen.empty() && outcome.torn++ == 0) outcome.first_torn = seen;
  }
  watcher.join();
  if (failed) outcome.writers_ok = false;
  return outcome;
}

// The same for two writers.
inline RaceOutcome race_rewrites(Writers writers, int rounds, const std::function<bool()>& write_a,
                                 const std::function<bool()>& write_b,
                                 const std::function<std::string()>& read) {
  return race_rewrites(writers, rounds, {write_a, write_b}, read);
}

}  // namespace stress
