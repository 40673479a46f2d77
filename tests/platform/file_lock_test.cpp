#include "platform/file_lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child.h"
#include "../support/hostile_files.h"
#include "../support/rewrite_race.h"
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

// A child process that takes the lock of `dir`, says so and then waits to be killed.
stress::Child holder_of(const fs::Path& dir) {
  stress::Pipe pipe;
  stress::Child child([&] {
    pipe.close_read();
    auto held = file_lock::lock_folder(dir);
    if (!held || !stress::send_report(pipe.write_end(), "held")) ::_exit(stress::CHILD_FAILED);
    for (;;) ::pause();
  });
  pipe.close_write();
  EXPECT_EQ(stress::next_report(pipe.read_end()), std::optional<std::string>("held"));
  return child;
}

std::vector<std::string> names_in(const fs::Path& dir) {
  std::vector<std::string> names;
  const auto entries = fs::list_dir(dir);
  for (const auto& entry : entries.value()) names.push_back(entry.path.filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read(const fs::Path& p) { return fs::read_bytes(p).value_or("<unreadable>"); }

TEST(FileLock, OneNamingRuleForTheSibling) {
  EXPECT_EQ(file_lock::sibling_for("/d/tovarik.json"), fs::Path("/d/tovarik.json.tmp"));
  EXPECT_EQ(file_lock::sibling_for("state"), fs::Path("state.tmp"));
  EXPECT_EQ(file_lock::folder_of("/d/tovarik.json"), fs::Path("/d"));
  EXPECT_EQ(file_lock::folder_of("tovarik.json"), fs::Path("."));
}

TEST(FileLock, ReplaceLeavesTheTargetWholeAndNothingBeside) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "a.json";
  const auto sibling = tmp.path() / "a.json.tmp";
  for (const char* content : {"first", "second"}) {
    ASSERT_TRUE(file_lock::replace_through_sibling(target, sibling, content).has_value());
    EXPECT_EQ(read(target), content);
  }
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a.json"});
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(target).permissions() & perms::mask,
            perms::owner_read | perms::owner_write);
}

// The lock is the folder's own: whatever stands where earlier versions kept a lock file
// (a folder, a link, a FIFO, another user's file) neither stops the write nor is touched.
TEST(FileLock, NoEntryInTheFolderCanKeepTheWriterOut) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "a.json";
  const auto sibling = tmp.path() / "a.json.tmp";
  const auto old_lock = tmp.path() / "a.json.lock";
  const auto elsewhere = tmp.path() / "elsewhere";
  ASSERT_TRUE(fs::write_file(elsewhere, "kept").has_value());
  const std::function<void()> plant[] = {
      [&] { ASSERT_TRUE(fs::create_dir(old_lock).has_value()); },
      [&] { std::filesystem::create_symlink(elsewhere, old_lock); },
      [&] { hostile::plant(hostile::Kind::fifo, old_lock); },
      [&] {
        ASSERT_TRUE(fs::write_file(old_lock, "not ours").has_value());
        ::chmod(old_lock.c_str(), 0);
      },
  };
  for (std::size_t i = 0; i < std::size(plant); ++i) {
    ASSERT_TRUE(fs::remove_all(old_lock).has_value());
    plant[i]();
    const std::string content = "write " + std::to_string(i);
    bool written = false;
    ASSERT_TRUE(ends_within(
        5s, [&] { written = file_lock::replace_through_sibling(target, sibling, content).has_value(); }))
        << "entry " << i << " held the writer";
    EXPECT_TRUE(written) << "entry " << i;
    EXPECT_EQ(read(target), content) << "entry " << i;
  }
  EXPECT_EQ(read(elsewhere), "kept");
}

// A link planted at the sibling is removed, not written through; one at the target is
// replaced by the new file. The file behind either keeps its bytes.
TEST(FileLock, ReplaceNeverWritesThroughALink) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "a.json";
  const auto sibling = tmp.path() / "a.json.tmp";
  const auto outside = tmp.path() / "outside";
  ASSERT_TRUE(fs::write_file(outside, "kept").has_value());
  std::filesystem::create_symlink(outside, sibling);
  ASSERT_TRUE(file_lock::replace_through_sibling(target, sibling, "new").has_value());
  EXPECT_EQ(read(outside), "kept");
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_FALSE(fs::exists(sibling));

  ASSERT_TRUE(fs::remove_file(target).has_value());
  std::filesystem::create_symlink(outside, target);
  ASSERT_TRUE(file_lock::replace_through_sibling(target, sibling, "newer").has_value());
  EXPECT_EQ(read(outside), "kept");
  EXPECT_EQ(read(target), "newer");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
}

TEST(FileLock, ReplaceFailuresLeaveTheTargetAsItWas) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "a.json";
  const auto sibling = tmp.path() / "a.json.tmp";
  ASSERT_TRUE(fs::write_file(target, "old").has_value());
  // A folder at the sibling's name cannot be cleared away.
  ASSERT_TRUE(fs::create_dir(sibling).has_value());
  EXPECT_FALSE(file_lock::replace_through_sibling(target, sibling, "x").has_value());
  EXPECT_EQ(read(target), "old");
  ASSERT_TRUE(fs::remove_all(sibling).has_value());
  // A sibling in another folder is refused: the lock covers one folder.
  ASSERT_TRUE(fs::create_dir(tmp.path() / "other").has_value());
  EXPECT_EQ(file_lock::replace_through_sibling(target, tmp.path() / "other" / "a.json.tmp", "x"),
            std::unexpected(std::make_error_code(std::errc::invalid_argument)));
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(names_in(tmp.path() / "other").empty());
  // A missing folder, and a folder in the target's place (the rename fails: the sibling stays).
  EXPECT_FALSE(file_lock::replace_through_sibling(tmp.path() / "gone" / "a.json",
                                                  tmp.path() / "gone" / "a.json.tmp", "x")
                   .has_value());
  ASSERT_TRUE(fs::remove_file(target).has_value());
  ASSERT_TRUE(fs::create_dir(target).has_value());
  ASSERT_TRUE(fs::write_file(target / "inside", "").has_value());
  EXPECT_FALSE(file_lock::replace_through_sibling(target, sibling, "x").has_value());
  EXPECT_EQ(read(sibling), "x");
}

// A holder that is stopped (Ctrl-Z) keeps its lock for as long as it lives: the next
// writer waits the bound, then fails, and the file stays as it was.
TEST(FileLock, AStoppedHolderMakesTheWriterFailAfterTheBound) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "a.json";
  const auto sibling = tmp.path() / "a.json.tmp";
  ASSERT_TRUE(fs::write_file(target, "old").has_value());
  auto holder = hostile::stopped_holder(tmp.path());
  ASSERT_TRUE(holder.has_value());
  std::optional<fs::Result<void>> outcome;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ends_within(file_lock::LOCK_WAIT + 10s, [&] {
    outcome = file_lock::replace_through_sibling(target, sibling, "new");
  })) << "the writer waited for ever on a stopped holder";
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, file_lock::LOCK_WAIT);
  EXPECT_EQ(outcome, std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again)));
  EXPECT_EQ(read(target), "old");
  EXPECT_FALSE(fs::exists(sibling));
  holder->kill();
  EXPECT_TRUE(holder->killed());
  EXPECT_TRUE(file_lock::replace_through_sibling(target, sibling, "new").has_value());
  EXPECT_EQ(read(target), "new");
}

// A live holder in another process keeps the next one waiting; once that process has died,
// however it died, the lock is free.
TEST(FileLock, AHolderThatDiesLetsTheNextOneIn) {
  selftest::TempDir tmp;
  auto holder = holder_of(tmp.path());
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    auto held = file_lock::lock_folder(tmp.path(), 20s);
    taken = held.has_value();
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(taken) << "the lock was taken while another process held it";
  holder.kill();
  EXPECT_TRUE(holder.killed());
  waiter.join();
  EXPECT_TRUE(taken) << "the lock of a killed holder stayed taken";
}

// A lock file (for callers that need one of a fixed name) is used as it is, is bounded
// as the folder lock, and is refused at once when it is no regular file.
TEST(FileLock, LockFiles) {
  selftest::TempDir tmp;
  const auto lock_file = tmp.path() / "x.lock";
  ASSERT_TRUE(fs::write_file(lock_file, "kept").has_value());
  {
    auto held = file_lock::lock(lock_file);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(file_lock::lock(lock_file, 100ms).error(), std::errc::resource_unavailable_try_again);
  }
  EXPECT_TRUE(file_lock::lock(lock_file, 100ms).has_value());
  EXPECT_EQ(read(lock_file), "kept");
  ASSERT_TRUE(fs::remove_file(lock_file).has_value());
  std::filesystem::create_symlink(tmp.path() / "elsewhere", lock_file);
  bool failed = false;
  ASSERT_TRUE(ends_within(5s, [&] { failed = !file_lock::lock(lock_file).has_value(); }));
  EXPECT_TRUE(failed);
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
  ASSERT_TRUE(fs::remove_file(lock_file).has_value());
  hostile::plant(hostile::Kind::fifo, lock_file);
  ASSERT_TRUE(ends_within(5s, [&] { failed = !file_lock::lock(lock_file).has_value(); }))
      << "a FIFO in the lock file's place held the caller";
  EXPECT_TRUE(failed);
}

TEST(CopyThroughSibling, CopiesInChunksOverAnEarlierCopy) {
  selftest::TempDir tmp;
  const auto from = tmp.path() / "from", to = tmp.path() / "to", sibling = tmp.path() / "to.tmp";
  // Several chunks and a ragged end, byte for byte.
  std::string content;
  for (int i = 0; content.size() < 300'000; ++i) content += std::to_string(i) + "\n";
  ASSERT_TRUE(fs::write_file(from, content).has_value());
  ASSERT_TRUE(fs::write_file(to, std::string(400'000, 'o')).has_value());
  ASSERT_TRUE(file_lock::copy_through_sibling(from, to, sibling).has_value());
  EXPECT_EQ(read(to), content);
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"from", "to"}));

  // A file longer than the memory the copy may use.
  std::filesystem::resize_file(from, 96u << 20);
  EXPECT_EQ(
      hostile::run_guarded([&] { return file_lock::copy_through_sibling(from, to, sibling).has_value(); },
                           {.time = std::chrono::seconds(20), .memory = 32u << 20}),
      "ok");
  EXPECT_EQ(fs::metadata(to)->size, 96u << 20);

  // What is no regular file is not read from; where the copy goes, it is replaced and
  // never opened.
  for (const auto kind : {hostile::Kind::fifo, hostile::Kind::zero_link}) {
    hostile::plant(kind, to);
    EXPECT_EQ(
        hostile::run_guarded([&] {
          return !file_lock::copy_through_sibling(to, tmp.path() / "out", tmp.path() / "out.tmp").has_value();
        }),
        "ok")
        << "from a " << hostile::name(kind);
    EXPECT_FALSE(fs::exists(tmp.path() / "out"));
    EXPECT_EQ(
        hostile::run_guarded([&] { return file_lock::copy_through_sibling(from, to, sibling).has_value(); }),
        "ok")
        << "onto a " << hostile::name(kind);
    EXPECT_EQ(fs::metadata(to)->kind, fs::Kind::file) << "onto a " << hostile::name(kind);
  }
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
