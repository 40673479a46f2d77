// Entries of our own in a folder that others may write, and the turns of one user's
// processes at such names.
#include "platform/shared_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace {

namespace sd = platform::shared_dir;
namespace sfs = std::filesystem;

std::string read_file(const sfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SharedDir : public ::testing::Test {
 protected:
  sfs::path at(const std::string& name) const { return tmp_.path() / name; }
  selftest::TempDir tmp_;
};

// ---- entries ----

// Whatever stands at the name, a link that leads nowhere included, keeps an entry from
// being made there; nothing is made through it.
TEST_F(SharedDir, AnEntryIsMadeOnlyWhereNothingStands) {
  std::ofstream(at("target")) << "kept";
  const std::function<void(const sfs::path&)> plants[] = {
      [](const sfs::path& p) { std::ofstream(p) << "file"; },
      [](const sfs::path& p) { sfs::create_directory(p); },
      [&](const sfs::path& p) { sfs::create_symlink(at("target"), p); },
      [&](const sfs::path& p) { sfs::create_symlink(at("nowhere"), p); },
      [&](const sfs::path& p) { sfs::create_directory_symlink(tmp_.path(), p); },
  };
  for (std::size_t i = 0; i < std::size(plants); ++i) {
    const auto name = at("taken-" + std::to_string(i));
    plants[i](name);
    for (const bool dir : {true, false}) {
      const auto made = dir ? sd::Entry::make_dir(name) : sd::Entry::make_file(name);
      ASSERT_FALSE(made.has_value()) << i;
      EXPECT_EQ(made.error(), std::errc::file_exists) << i;
    }
  }
  EXPECT_EQ(read_file(at("target")), "kept");
  EXPECT_FALSE(sfs::exists(at("nowhere")));
}

// A folder entry is removed with all it holds, a link inside it removed and not followed.
TEST_F(SharedDir, AFolderEntryGoesWithWhatItHoldsAndNothingALinkLeadsTo) {
  std::ofstream(at("outside")) << "kept";
  auto entry = sd::Entry::make_dir(at("made"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(sfs::status(at("made")).permissions(), sfs::perms::owner_all);
  ASSERT_TRUE(entry->write_new("file", "bytes").has_value());
  EXPECT_FALSE(entry->write_new("file", "again").has_value()) << "a new file only";
  EXPECT_EQ(entry->read("file").value_or("?"), "bytes");
  sfs::create_directories(at("made/a/b"));
  std::ofstream(at("made/a/b/deep")) << "x";
  sfs::create_symlink(at("outside"), at("made/a/link"));
  sfs::create_directory_symlink(tmp_.path(), at("made/a/up"));
  EXPECT_FALSE(entry->read("a/link").has_value());
  ASSERT_TRUE(entry->remove().has_value());
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(at("made"))));
  EXPECT_EQ(read_file(at("outside")), "kept");
}

// Moved away from its name, the entry is still reached through its descriptor; its
// removal leaves whatever stands at the name now.
TEST_F(SharedDir, AnEntryWhoseNameNamesAnotherIsReachedByDescriptorAndTheOtherIsLeft) {
  for (const bool dir : {true, false}) {
    auto entry = dir ? sd::Entry::make_dir(at("moving")) : sd::Entry::make_file(at("moving"));
    ASSERT_TRUE(entry.has_value());
    if (!dir) {
      ASSERT_TRUE(entry->write("made\n").has_value());
    }
    EXPECT_TRUE(entry->still_named());
    sfs::rename(at("moving"), at("moved"));
    std::ofstream(at("moving")) << "someone else's";
    EXPECT_FALSE(entry->still_named());
    if (dir) {
      EXPECT_TRUE(sfs::is_directory(entry->through_descriptor()));
    } else {
      EXPECT_EQ(read_file(entry->through_descriptor()), "made\n");
    }
    ASSERT_TRUE(entry->remove().has_value());
    EXPECT_EQ(read_file(at("moving")), "someone else's");
    sfs::remove_all(at("moving"));
    sfs::remove_all(at("moved"));
  }
}

// Removing what stands at a name takes a link itself, never what it leads to.
TEST_F(SharedDir, RemovingAnEntryTakesALinkItself) {
  sfs::create_directory(at("folder"));
  std::ofstream(at("folder/inside")) << "kept";
  sfs::create_directory_symlink(at("folder"), at("link"));
  ASSERT_TRUE(sd::remove_entry(at("link")).has_value());
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(at("link"))));
  EXPECT_EQ(read_file(at("folder/inside")), "kept");
  EXPECT_TRUE(sd::remove_entry(at("absent")).has_value());
  const auto found = sd::look(at("folder"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->kind, platform::fs::Kind::directory);
  EXPECT_EQ((*found)->uid, sd::current_uid());
}

// ---- turns ----

// Threads (and so processes: the lock belongs to each open description) hold the turn one
// at a time, and nothing is left once the last has let go.
TEST_F(SharedDir, TurnsAreHeldOneAtATimeAndLeaveNothing) {
  constexpr int THREADS = 8, TURNS = 50;
  std::atomic<int> holders{0}, most{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < TURNS; ++i) {
        auto turn = sd::take_turn(at("turns.lock"), std::chrono::minutes(1));
        if (!turn) {
          ADD_FAILURE() << turn.error().message();
          continue;
        }
        ++taken;
        const int now = ++holders;
        most = std::max(most.load(), now);
        std::this_thread::yield();
        --holders;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken, THREADS * TURNS);
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(sfs::is_empty(tmp_.path()));
}

// A holder that does not let go: the turn is not given within the wait, and the one who
// waited gave up without removing the holder's file.
TEST_F(SharedDir, ATurnThatIsNotGivenWithinTheWaitFails) {
  stress::Pipe report;
  stress::Child holder([&] {
    report.close_read();
    auto turn = sd::take_turn(at("held.lock"), std::chrono::seconds(1));
    (void)stress::send_report(report.write_end(), turn ? "held" : "not held");
    for (;;) ::pause();
  });
  report.close_write();
  ASSERT_EQ(stress::next_report(report.read_end()), "held");
  const auto turn = sd::take_turn(at("held.lock"), std::chrono::milliseconds(50));
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error(), std::errc::resource_unavailable_try_again);
  EXPECT_TRUE(sfs::exists(at("held.lock")));
  holder.kill();
  (void)holder.wait();
  // A holder that died leaves its file, and the next one takes it and removes it.
  EXPECT_TRUE(sd::take_turn(at("held.lock"), std::chrono::seconds(10)).has_value());
  EXPECT_FALSE(sfs::exists(at("held.lock")));
}

// What is no plain file of ours that only we may open is refused at the lock's name, and
// left as it is (a FIFO is not even opened).
TEST_F(SharedDir, ATurnIsRefusedOnWhatIsNoPrivateFileOfOurs) {
  std::ofstream(at("other")) << "kept";
  const std::function<void(const sfs::path&)> plants[] = {
      [&](const sfs::path& p) { sfs::create_symlink(at("other"), p); },
      [](const sfs::path& p) { sfs::create_directory(p); },
      [](const sfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
      [](const sfs::path& p) {
        std::ofstream(p) << "kept";
        sfs::permissions(p, sfs::perms::owner_read | sfs::perms::owner_write | sfs::perms::group_read);
      },
      [&](const sfs::path& p) { sfs::create_hard_link(at("other"), p); },
  };
  sfs::permissions(at("other"), sfs::perms::owner_read | sfs::perms::owner_write);
  for (std::size_t i = 0; i < std::size(plants); ++i) {
    const auto name = at("refused-" + std::to_string(i) + ".lock");
    plants[i](name);
    const auto turn = sd::take_turn(name, std::chrono::seconds(1));
    ASSERT_FALSE(turn.has_value()) << i;
    EXPECT_EQ(turn.error(), std::errc::permission_denied) << i;
    EXPECT_TRUE(sfs::exists(sfs::symlink_status(name))) << i;
  }
  EXPECT_EQ(read_file(at("other")), "kept");
}

// Another user's file at the name is refused too, and never opened.
TEST_F(SharedDir, ATurnIsRefusedOnAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  std::ofstream(at("theirs.lock")) << "theirs";
  ASSERT_EQ(::chown(at("theirs.lock").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(at("theirs.lock").c_str(), 0600), 0);
  const auto turn = sd::take_turn(at("theirs.lock"), std::chrono::seconds(1));
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error(), std::errc::permission_denied);
  EXPECT_EQ(read_file(at("theirs.lock")), "theirs");
}

}  // namespace
