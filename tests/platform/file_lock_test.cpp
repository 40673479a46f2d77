#include "platform/file_lock.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child.h"
#include "../support/hostile_files.h"
#include "../support/lock_waiters.h"
#include "../support/rewrite_race.h"
#include "selftest/env.h"

namespace {

namespace fs = platform::fs;
namespace file_lock = platform::file_lock;
using namespace std::chrono_literals;

const auto BUSY = std::make_error_code(std::errc::resource_unavailable_try_again);

// A child process that takes the lock of `dir`, says so and then waits to be killed.
stress::Child holder_of(const fs::Path& dir) {
  stress::Pipe pipe;
  stress::Child child([&] {
    pipe.close_read();
    // Should the test program stop short, the holder goes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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

std::filesystem::perms mode_of(const fs::Path& p) {
  return std::filesystem::symlink_status(p).permissions() & std::filesystem::perms::mask;
}

// Beside the target stays only the folder's lock file, which no other user may open.
TEST(FileLock, ReplaceLeavesTheTargetWholeAndNothingBesideButTheLockFile) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "a.json";
  const auto sibling = tmp.path() / "a.json.tmp";
  for (const char* content : {"first", "second"}) {
    ASSERT_TRUE(file_lock::replace_through_sibling(target, sibling, content).has_value());
    EXPECT_EQ(read(target), content);
  }
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{file_lock::LOCK_FILE_NAME, "a.json"}));
  using std::filesystem::perms;
  EXPECT_EQ(mode_of(target), perms::owner_read | perms::owner_write);
  EXPECT_EQ(mode_of(tmp.path() / file_lock::LOCK_FILE_NAME), perms::owner_read | perms::owner_write);
}

// A reader that the old file let in (another user, a group) is let in by the new one too;
// set-id and sticky bits are never carried over, and a new file or one that replaces a link
// is the writer's own.
TEST(FileLock, ReplaceKeepsThePermissionBitsOfTheFileItReplaces) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "a.json";
  const auto sibling = tmp.path() / "a.json.tmp";
  const struct {
    const char* name;
    std::optional<mode_t> before;  // none: no file; 0: a link
    mode_t after;
  } cases[] = {
      {"no file before", std::nullopt, 0600},
      {"0644", 0644, 0644},
      {"0640", 0640, 0640},
      {"0400", 0400, 0400},
      {"set-id and sticky 07755", 07755, 0755},
      {"a link", 0, 0600},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::remove_all(target).has_value());
    if (c.before == 0) {
      std::filesystem::create_symlink(tmp.path() / "elsewhere", target);
    } else if (c.before) {
      ASSERT_TRUE(fs::write_file(target, "old").has_value());
      ASSERT_EQ(::chmod(target.c_str(), *c.before), 0);
    }
    ASSERT_TRUE(file_lock::replace_through_sibling(target, sibling, "new").has_value()) << c.name;
    EXPECT_EQ(read(target), "new") << c.name;
    EXPECT_EQ(mode_of(target), static_cast<std::filesystem::perms>(c.after)) << c.name;
  }
}

// Whatever stands at the lock file's name, or where earlier versions kept a lock file (a
// folder, a link, a FIFO, a file of another user, one of ours that others may open)
// neither stops the write nor is touched.
TEST(FileLock, NoEntryInTheFolderCanKeepTheWriterOut) {
  selftest::TempDir tmp;
  const auto target = tmp.path() / "a.json";
  const auto sibling = tmp.path() / "a.json.tmp";
  const auto elsewhere = tmp.path() / "elsewhere";
  ASSERT_TRUE(fs::write_file(elsewhere, "kept").has_value());
  const auto file_with = [](const fs::Path& p, mode_t mode, uid_t owner) {
    ASSERT_TRUE(fs::write_file(p, "not ours").has_value());
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_EQ(::chown(p.c_str(), owner, owner == ::geteuid() ? ::getegid() : owner), 0);
  };
  const struct {
    const char* name;
    std::function<void(const fs::Path&)> plant;
    fs::Kind kind;
  } entries[] = {
      {"a folder", [](const fs::Path& p) { ASSERT_TRUE(fs::create_dir(p).has_value()); },
       fs::Kind::directory},
      {"a link", [&](const fs::Path& p) { std::filesystem::create_symlink(elsewhere, p); },
       fs::Kind::symlink},
      {"a FIFO", [](const fs::Path& p) { hostile::plant(hostile::Kind::fifo, p); }, fs::Kind::other},
      {"a file of another user", [&](const fs::Path& p) { file_with(p, 0600, hostile::OTHER_USER); },
       fs::Kind::file},
      {"a file of ours that others may open", [&](const fs::Path& p) { file_with(p, 0644, ::geteuid()); },
       fs::Kind::file},
      {"an unreadable file", [&](const fs::Path& p) { file_with(p, 0, ::geteuid()); }, fs::Kind::file},
  };
  int round = 0;
  for (const auto* at : {file_lock::LOCK_FILE_NAME, "a.json.lock"}) {
    const auto path = tmp.path() / at;
    for (const auto& entry : entries) {
      // Only root can give a file to another user.
      if (entry.name == std::string("a file of another user") && ::geteuid() != 0) continue;
      ASSERT_TRUE(fs::remove_all(path).has_value());
      entry.plant(path);
      const std::string content = "write " + std::to_string(round++);
      EXPECT_EQ(hostile::run_guarded(
                    [&] { return file_lock::replace_through_sibling(target, sibling, content).has_value(); },
                    {.time = 5s}),
                "ok")
          << entry.name << " at " << at;
      EXPECT_EQ(read(target), content) << entry.name << " at " << at;
      const auto kind = fs::list_dir(tmp.path()).value();
      const auto it = std::find_if(kind.begin(), kind.end(), [&](const auto& e) { return e.path == path; });
      ASSERT_NE(it, kind.end()) << entry.name << " at " << at;
      EXPECT_EQ(it->kind, entry.kind) << entry.name << " at " << at;
    }
    ASSERT_TRUE(fs::remove_all(path).has_value());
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
  const auto refused = std::unexpected(std::make_error_code(std::errc::invalid_argument));
  ASSERT_TRUE(fs::create_dir(tmp.path() / "other").has_value());
  EXPECT_EQ(file_lock::replace_through_sibling(target, tmp.path() / "other" / "a.json.tmp", "x"), refused);
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(names_in(tmp.path() / "other").empty());
  // The lock file is no target and no sibling: replacing it would split the writers.
  const auto lock_file = tmp.path() / file_lock::LOCK_FILE_NAME;
  EXPECT_EQ(file_lock::replace_through_sibling(lock_file, sibling, "x"), refused);
  EXPECT_EQ(file_lock::replace_through_sibling(target, lock_file, "x"), refused);
  EXPECT_EQ(read(target), "old");
  // A target without a file name of its own: the rename fails, and the sibling stays.
  EXPECT_FALSE(file_lock::replace_through_sibling(tmp.path() / "", tmp.path() / "new.tmp", "x").has_value());
  EXPECT_EQ(read(tmp.path() / "new.tmp"), "x");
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
  EXPECT_EQ(hostile::run_guarded(
                [&] {
                  const auto start = std::chrono::steady_clock::now();
                  const auto outcome = file_lock::replace_through_sibling(target, sibling, "new");
                  return outcome == std::unexpected(BUSY) &&
                         std::chrono::steady_clock::now() - start >= file_lock::LOCK_WAIT;
                },
                {.time = std::chrono::duration_cast<std::chrono::seconds>(file_lock::LOCK_WAIT) + 10s}),
            "ok")
      << "the writer waited for ever on a stopped holder, or did not wait its bound";
  EXPECT_EQ(read(target), "old");
  EXPECT_FALSE(fs::exists(sibling));
  holder->kill();
  EXPECT_TRUE(holder->killed());
  EXPECT_TRUE(file_lock::replace_through_sibling(target, sibling, "new").has_value());
  EXPECT_EQ(read(target), "new");
}

// A live holder in another process keeps the next one waiting; once that process has died,
// however it died, the lock is free. So it is with the lock file and with the folder's own
// lock, which stands in where something else is at the lock file's name.
TEST(FileLock, AHolderThatDiesLetsTheNextOneIn) {
  for (const bool lock_file_usable : {true, false}) {
    SCOPED_TRACE(lock_file_usable ? "the lock file" : "the folder's own lock");
    selftest::TempDir tmp;
    if (!lock_file_usable) {
      ASSERT_TRUE(fs::create_dir(tmp.path() / file_lock::LOCK_FILE_NAME).has_value());
    }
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
}

// Writers that queue behind a holder get their turns in the order they came, so that a
// wait follows the queue ahead of it and not chance.
TEST(FileLock, WritersTakeTurnsInTheOrderTheyCame) {
  selftest::TempDir tmp;
  const auto lock_file = tmp.path() / file_lock::LOCK_FILE_NAME;
  auto holder = holder_of(tmp.path());
  constexpr int WRITERS = 6;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> writers;
  for (int i = 0; i < WRITERS; ++i) {
    writers.emplace_back([&, i] {
      auto held = file_lock::lock_folder(tmp.path(), 60s);
      std::lock_guard lock(mutex);
      order.push_back(held ? i : -1);
    });
    // The next one starts once this one waits in the queue (or, for a lock that is
    // polled, some time later).
    (void)testing_support::await_lock_requests(i + 1, lock_file, {}, 2s);
  }
  holder.kill();
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A writer that gives up leaves its place in the queue without letting the ones behind it
// in before the holder ahead of it is done.
TEST(FileLock, AWriterThatGivesUpLetsNoOneInAheadOfTheHolder) {
  selftest::TempDir tmp;
  const auto lock_file = tmp.path() / file_lock::LOCK_FILE_NAME;
  auto holder = holder_of(tmp.path());
  std::optional<fs::Result<void>> impatient;
  std::thread first([&] {
    auto held = file_lock::lock_folder(tmp.path(), 300ms);
    impatient = held ? fs::Result<void>() : std::unexpected(held.error());
  });
  (void)testing_support::await_lock_requests(1, lock_file, {}, 200ms);
  std::atomic<bool> taken{false};
  std::thread second([&] { taken = file_lock::lock_folder(tmp.path(), 30s).has_value(); });
  first.join();
  EXPECT_EQ(impatient, std::unexpected(BUSY));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(taken) << "the writer behind one that gave up came in while the holder held the lock";
  holder.kill();
  second.join();
  EXPECT_TRUE(taken);
}

// Another user who may read the folder (mode 0755) takes every lock that needs no more than
// that (the folder's flock, flock and read locks on the files it may open): the owner's
// writes go on as if it were not there.
TEST(FileLock, AnotherUserCannotStallTheWriter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  selftest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const auto target = tmp.path() / "a.json";
  const auto sibling = tmp.path() / "a.json.tmp";
  ASSERT_TRUE(file_lock::replace_through_sibling(target, sibling, "old").has_value());
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  auto other = hostile::foreign_holder(tmp.path());
  ASSERT_TRUE(other.has_value());
  // flock and a read lock on the folder and on the target; the lock file it cannot open.
  EXPECT_EQ(other->locks, 4);
  for (const char* content : {"first", "second"}) {
    EXPECT_EQ(hostile::run_guarded(
                  [&] { return file_lock::replace_through_sibling(target, sibling, content).has_value(); },
                  {.time = 10s}),
              "ok");
    EXPECT_EQ(read(target), content);
  }
}

TEST(CopyThenEmpty, CopiesInChunksOverAnEarlierCopyAndEmptiesTheSource) {
  selftest::TempDir tmp;
  const auto from = tmp.path() / "from", to = tmp.path() / "to", sibling = tmp.path() / "to.tmp";
  // Several chunks and a ragged end, byte for byte.
  std::string content;
  for (int i = 0; content.size() < 300'000; ++i) content += std::to_string(i) + "\n";
  ASSERT_TRUE(fs::write_file(from, content).has_value());
  ASSERT_TRUE(fs::write_file(to, std::string(400'000, 'o')).has_value());
  ASSERT_TRUE(file_lock::copy_then_empty(from, to, sibling).has_value());
  EXPECT_EQ(read(to), content);
  EXPECT_EQ(read(from), "");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{file_lock::LOCK_FILE_NAME, "from", "to"}));

  // A file longer than the memory the copy may use.
  std::filesystem::resize_file(from, 96u << 20);
  EXPECT_EQ(hostile::run_guarded([&] { return file_lock::copy_then_empty(from, to, sibling).has_value(); },
                                 {.time = std::chrono::seconds(20), .memory = 32u << 20}),
            "ok");
  EXPECT_EQ(fs::metadata(to)->size, 96u << 20);
  EXPECT_EQ(fs::metadata(from)->size, 0u);

  // What is no regular file is not read from; where the copy goes, it is replaced and
  // never opened.
  for (const auto kind : {hostile::Kind::fifo, hostile::Kind::zero_link}) {
    ASSERT_TRUE(fs::write_file(from, "moved").has_value());
    hostile::plant(kind, to);
    EXPECT_EQ(
        hostile::run_guarded([&] {
          return !file_lock::copy_then_empty(to, tmp.path() / "out", tmp.path() / "out.tmp").has_value();
        }),
        "ok")
        << "from a " << hostile::name(kind);
    EXPECT_FALSE(fs::exists(tmp.path() / "out"));
    EXPECT_EQ(hostile::run_guarded([&] { return file_lock::copy_then_empty(from, to, sibling).has_value(); }),
              "ok")
        << "onto a " << hostile::name(kind);
    EXPECT_EQ(fs::metadata(to)->kind, fs::Kind::file) << "onto a " << hostile::name(kind);
    EXPECT_EQ(read(to), "moved");
    EXPECT_EQ(read(from), "");
  }
}

// The file emptied is the file copied, opened once: a source named through a link is the
// file behind the link, which is emptied while the link stays.
TEST(CopyThenEmpty, ASourceNamedThroughALinkIsCopiedAndEmptied) {
  selftest::TempDir tmp;
  const auto log = tmp.path() / "log", link = tmp.path() / "link";
  ASSERT_TRUE(fs::write_file(log, "through a link").has_value());
  std::filesystem::create_symlink(log, link);
  ASSERT_TRUE(file_lock::copy_then_empty(link, tmp.path() / "copy", tmp.path() / "copy.tmp").has_value());
  EXPECT_EQ(read(tmp.path() / "copy"), "through a link");
  EXPECT_EQ(read(log), "");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// A copy that would take the source's own place (the target is the source, directly or
// through a folder link, or the sibling is) is refused before anything is written.
TEST(CopyThenEmpty, NeverReplacesItsOwnSource) {
  selftest::TempDir tmp;
  const auto log = tmp.path() / "agent.log";
  ASSERT_TRUE(fs::write_file(log, "keep me").has_value());
  std::filesystem::create_symlink(tmp.path(), tmp.path() / "same");
  const auto refused = std::unexpected(std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(file_lock::copy_then_empty(log, log, tmp.path() / "agent.log.tmp"), refused);
  EXPECT_EQ(file_lock::copy_then_empty(log, tmp.path() / "same" / "agent.log", tmp.path() / "same" / "x.tmp"),
            refused);
  EXPECT_EQ(file_lock::copy_then_empty(log, tmp.path() / "copy", log), refused);
  EXPECT_EQ(read(log), "keep me");
  EXPECT_FALSE(fs::exists(tmp.path() / "copy"));
}

// A source that its reader may not write is copied and stays whole: the emptying fails.
TEST(CopyThenEmpty, ASourceThatCannotBeWrittenIsCopiedAndKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  selftest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const auto log = tmp.path() / "agent.log", dest = tmp.path() / "dest";
  ASSERT_TRUE(fs::write_file(log, "read only").has_value());
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  ASSERT_TRUE(fs::create_dir(dest).has_value());
  ASSERT_EQ(::chown(dest.c_str(), hostile::OTHER_USER, hostile::OTHER_USER), 0);
  EXPECT_EQ(hostile::run_guarded([&] {
              if (::setresgid(hostile::OTHER_USER, hostile::OTHER_USER, hostile::OTHER_USER) != 0 ||
                  ::setresuid(hostile::OTHER_USER, hostile::OTHER_USER, hostile::OTHER_USER) != 0)
                return false;
              return file_lock::copy_then_empty(log, dest / "copy", dest / "copy.tmp") ==
                     std::unexpected(std::make_error_code(std::errc::permission_denied));
            }),
            "ok");
  EXPECT_EQ(read(dest / "copy"), "read only");
  EXPECT_EQ(read(log), "read only");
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
