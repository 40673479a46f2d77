#include "platform/file_lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../stress/child.h"
#include "../stress/rewrite_race.h"
#include "selftest/env.h"

namespace {

namespace fs = platform::fs;
namespace file_lock = platform::file_lock;
using namespace std::chrono_literals;

// Whether `body` ends within `limit`. It runs on a thread of its own; one that is still
// running then is left behind (and the test has failed), so a hang cannot stop the suite.
bool ends_within(std::chrono::milliseconds limit, std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread([finished, body = std::move(body)] {
    body();
    *finished = true;
  }).detach();
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (*finished) return true;
    std::this_thread::sleep_for(10ms);
  }
  return *finished;
}

// A child process that takes the lock, says so and then waits to be killed.
stress::Child holder_of(const fs::Path& lock_file) {
  stress::Pipe pipe;
  stress::Child child([&] {
    pipe.close_read();
    auto held = file_lock::lock(lock_file);
    if (!held || !stress::send_report(pipe.write_end(), "held")) ::_exit(stress::CHILD_FAILED);
    for (;;) ::pause();
  });
  pipe.close_write();
  EXPECT_EQ(stress::next_report(pipe.read_end()), std::optional<std::string>("held"));
  return child;
}

TEST(FileLock, LockFileIsTheSiblingsNameEndingInLock) {
  EXPECT_EQ(file_lock::lock_path_for("/d/tovarik.json.tmp"), fs::Path("/d/tovarik.json.lock"));
  EXPECT_EQ(file_lock::lock_path_for("/d/wrapper-state.json.tmp"), fs::Path("/d/wrapper-state.json.lock"));
  EXPECT_EQ(file_lock::lock_path_for("state.tmp"), fs::Path("state.lock"));
}

TEST(FileLock, ReplaceLeavesTheTargetWholeAndOnlyTheLockFileBeside) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "a.json";
  const auto sibling = tmp.path() / "a.json.tmp";
  const auto lock_file = tmp.path() / "a.json.lock";
  for (const char* content : {"first", "second"}) {
    ASSERT_TRUE(file_lock::replace_through_sibling(target, sibling, content).has_value());
    EXPECT_EQ(fs::read_bytes(target).value_or("<unreadable>"), content);
  }
  std::vector<std::string> names;
  const auto entries = fs::list_dir(tmp.path());
  ASSERT_TRUE(entries.has_value());
  for (const auto& entry : *entries) names.push_back(entry.path.filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "a.json.lock"}));
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(lock_file).permissions() & perms::mask,
            perms::owner_read | perms::owner_write);

  // A lock file that is already there is used as it is: neither emptied nor replaced.
  ASSERT_TRUE(fs::write_file(lock_file, "kept").has_value());
  ASSERT_TRUE(file_lock::replace_through_sibling(target, sibling, "third").has_value());
  EXPECT_EQ(fs::read_bytes(lock_file).value_or("<unreadable>"), "kept");
  EXPECT_EQ(fs::read_bytes(target).value_or("<unreadable>"), "third");
}

TEST(FileLock, ReplaceFailsAtOnceWhenTheLockFileCannotBeTaken) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "a.json";
  const auto sibling = tmp.path() / "a.json.tmp";
  const auto lock_file = tmp.path() / "a.json.lock";
  ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0);
  bool failed = false;
  ASSERT_TRUE(ends_within(5s, [&] { failed = !file_lock::replace_through_sibling(target, sibling, "x"); }))
      << "a FIFO in the lock file's place held the writer";
  EXPECT_TRUE(failed);
  EXPECT_FALSE(fs::exists(sibling));
  EXPECT_FALSE(fs::exists(target));

  ASSERT_TRUE(fs::remove_file(lock_file).has_value());
  ASSERT_TRUE(fs::create_dir(lock_file).has_value());
  EXPECT_FALSE(file_lock::replace_through_sibling(target, sibling, "x").has_value());
  ASSERT_TRUE(fs::remove_all(lock_file).has_value());
  std::filesystem::create_symlink(tmp.path() / "elsewhere", lock_file);
  EXPECT_FALSE(file_lock::replace_through_sibling(target, sibling, "x").has_value());
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(target));

  EXPECT_FALSE(file_lock::replace_through_sibling(tmp.path() / "gone" / "a.json",
                                                  tmp.path() / "gone" / "a.json.tmp", "x")
                   .has_value());
}

// A live holder in another process keeps the next one waiting; once that process has died,
// however it died, the lock is free.
TEST(FileLock, AHolderThatDiesLetsTheNextOneIn) {
  selftest::TempDir tmp;
  const auto lock_file = tmp.path() / "a.json.lock";
  auto holder = holder_of(lock_file);
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    auto held = file_lock::lock(lock_file);
    taken = held.has_value();
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(taken) << "the lock was taken while another process held it";
  holder.kill();
  EXPECT_TRUE(holder.killed());
  for (auto waited = 0ms; !taken && waited < 10s; waited += 10ms) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(taken) << "the lock of a killed holder stayed taken";
  waiter.join();
}

// One writer of a megabyte and one of a single byte replace one file at once while a
// reader reads it: each read is the whole text of one of them.
class FileLockWriters : public ::testing::TestWithParam<stress::Writers> {};

TEST_P(FileLockWriters, NeverMixTheirBytes) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "a.json";
  const auto sibling = tmp.path() / "a.json.tmp";
  const std::string big(1 << 20, 'x');
  const std::string small = "y";
  ASSERT_TRUE(file_lock::replace_through_sibling(target, sibling, small).has_value());
  const auto write = [&](const std::string& text) {
    return [&] { return file_lock::replace_through_sibling(target, sibling, text).has_value(); };
  };
  const auto outcome = stress::race_rewrites(GetParam(), 100, write(big), write(small), [&] {
    const auto text = fs::read_bytes(target);
    if (text && (*text == big || *text == small)) return std::string();
    return text ? std::to_string(text->size()) + " bytes" : text.error().message();
  });
  EXPECT_EQ(outcome.torn, 0) << outcome.reads << " reads, the first bad one: " << outcome.first_torn;
  EXPECT_TRUE(outcome.writers_ok);
  EXPECT_FALSE(fs::exists(sibling));
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndProcesses, FileLockWriters,
                         ::testing::Values(stress::Writers::threads, stress::Writers::processes),
                         stress::writers_name);

}  // namespace
