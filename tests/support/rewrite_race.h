#pragma once
// Two writers rewrite one file over and over, each always with its own content, while a
// reader reads it: every read must see the whole content of one of them. The writers run
// as threads of this process or as forked processes.
#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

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

// Runs `write_a` and `write_b` each `rounds` times at once, and `read` until both are
// done. A write returns whether it succeeded; `read` returns an empty text for a read it
// accepts and otherwise what it saw.
inline RaceOutcome race_rewrites(Writers writers, int rounds, const std::function<bool()>& write_a,
                                 const std::function<bool()>& write_b,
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
  // A watcher tells the reader when both writers have finished. Processes are forked
  // here, while this process has no other thread.
  std::optional<Child> a, b;
  std::thread watcher;
  if (writers == Writers::threads) {
    watcher = std::thread([&] {
      std::thread ta(repeat(write_a)), tb(repeat(write_b));
      ta.join();
      tb.join();
      done = true;
    });
  } else {
    a.emplace(repeat(write_a));
    b.emplace(repeat(write_b));
    watcher = std::thread([&] {
      outcome.writers_ok = a->exited_cleanly() && b->exited_cleanly();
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

}  // namespace stress
