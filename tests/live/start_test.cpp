#include "live/start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/file_systems.h"
#include "../support/hostile_files.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace {

using live::start::relocate_log_file;
namespace fs = platform::fs;

using testing_support::names_in;

class RelocateLogFile : public ::testing::Test {
 protected:
  void write(const std::filesystem::path& p, const std::string& bytes) {
    ASSERT_TRUE(fs::write_file(p, bytes).has_value()) << p;
  }
  static std::string read(const std::filesystem::path& p) {
    auto bytes = fs::read_bytes(p);
    return bytes ? *bytes : "<unreadable>";
  }
  selftest::TempDir tmp_;
  std::filesystem::path log_ = tmp_.path() / "agent.log";
};

TEST_F(RelocateLogFile, EmptySourceCreatesNeitherFolderNorCopy) {
  write(log_, "");
  const auto dest = tmp_.path() / "dest";
  relocate_log_file(log_, dest, "agent.log");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(fs::exists(log_));
}

TEST_F(RelocateLogFile, MissingSourceCreatesNothing) {
  const auto dest = tmp_.path() / "dest";
  relocate_log_file(tmp_.path() / "absent.log", dest, "agent.log");
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(RelocateLogFile, CreatesMissingParentsAndMovesTheBytes) {
  const std::string content("line\0with nul\r\nlast", 19);
  write(log_, content);
  const auto dest = tmp_.path() / "a" / "b" / "c";
  relocate_log_file(log_, dest, "kept.log");
  EXPECT_EQ(read(dest / "kept.log"), content);
  EXPECT_TRUE(fs::exists(log_));
  EXPECT_EQ(read(log_), "");
}

TEST_F(RelocateLogFile, OverwritesAnExistingCopy) {
  write(log_, "new");
  write(tmp_.path() / "agent.old", "a much longer older content");
  relocate_log_file(log_, tmp_.path(), "agent.old");
  EXPECT_EQ(read(tmp_.path() / "agent.old"), "new");
  EXPECT_EQ(read(log_), "");
}

TEST_F(RelocateLogFile, FolderThatCannotBeCreatedLeavesTheSourceIntact) {
  write(log_, "keep me");
  const auto blocker = tmp_.path() / "blocker";
  write(blocker, "a file, not a folder");
  relocate_log_file(log_, blocker / "dest", "agent.log");
  EXPECT_EQ(read(log_), "keep me");
  EXPECT_EQ(read(blocker), "a file, not a folder");
}

// A name that is not one plain name inside the folder writes nothing anywhere and keeps
// the log.
TEST_F(RelocateLogFile, NamesThatLeaveTheFolderWriteNothing) {
  write(log_, "keep me");
  const auto dest = tmp_.path() / "dest";
  const std::string names[] = {
      "../escaped.log",
      (tmp_.path() / "absolute.log").string(),
      "sub/agent.log",
      "sub\\agent.log",
      "",
      ".",
      "..",
      std::string("agent.log\0../../escaped.log", 27),
  };
  for (const auto& name : names) {
    relocate_log_file(log_, dest, name);
    EXPECT_EQ(read(log_), "keep me") << name;
  }
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(tmp_.path() / "escaped.log"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "absolute.log"));
}

// A FIFO or a link where the copy goes is replaced by the copy, never opened: nothing
// waits for a peer, and the file a link points at keeps its bytes.
TEST_F(RelocateLogFile, DestinationThatIsNoRegularFileIsReplaced) {
  const auto dest = tmp_.path() / "dest";
  ASSERT_TRUE(fs::create_dir(dest).has_value());
  const auto behind = tmp_.path() / "behind";
  write(behind, "kept");
  const std::function<void(const std::filesystem::path&)> plant[] = {
      [](const auto& p) { hostile::plant(hostile::Kind::fifo, p); },
      [](const auto& p) { hostile::plant(hostile::Kind::zero_link, p); },
      [&](const auto& p) { std::filesystem::create_symlink(behind, p); },
  };
  for (std::size_t i = 0; i < std::size(plant); ++i) {
    write(log_, "moved " + std::to_string(i));
    std::filesystem::remove(dest / "agent.log");
    plant[i](dest / "agent.log");
    EXPECT_EQ(hostile::run_guarded([&] {
                relocate_log_file(log_, dest, "agent.log");
                return true;
              }),
              "ok")
        << i;
    EXPECT_FALSE(std::filesystem::is_symlink(dest / "agent.log")) << i;
    EXPECT_EQ(read(dest / "agent.log"), "moved " + std::to_string(i));
    EXPECT_EQ(read(log_), "") << i;
  }
  EXPECT_EQ(read(behind), "kept");
}

// A copy that fails part way (here at a file size limit) leaves the copy made last time
// whole, and the log full.
TEST_F(RelocateLogFile, FailedCopyKeepsTheEarlierCopy) {
  const auto dest = tmp_.path() / "dest";
  ASSERT_TRUE(fs::create_dir(dest).has_value());
  write(dest / "agent.log", "the copy made last time");
  const std::string log(1 << 20, 'l');
  write(log_, log);
  EXPECT_EQ(hostile::run_guarded([&] {
              ::signal(SIGXFSZ, SIG_IGN);
              const rlimit limit{64 << 10, 64 << 10};
              if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
              relocate_log_file(log_, dest, "agent.log");
              return true;
            }),
            "ok");
  EXPECT_EQ(read(dest / "agent.log"), "the copy made last time");
  EXPECT_EQ(read(log_), log);
  EXPECT_EQ(names_in(dest), std::vector<std::string>{"agent.log"});
}

// A log named through a link is copied and emptied, so that it does not grow without end
// and the next relocation copies only what came since; the link stays a link.
TEST_F(RelocateLogFile, ALogNamedThroughALinkIsEmptied) {
  const auto real = tmp_.path() / "real.log";
  write(real, "first run\n");
  std::filesystem::create_symlink(real, log_);
  const auto dest = tmp_.path() / "dest";
  relocate_log_file(log_, dest, "agent.log");
  EXPECT_EQ(read(dest / "agent.log"), "first run\n");
  EXPECT_EQ(read(real), "");
  EXPECT_TRUE(std::filesystem::is_symlink(log_));
  write(real, "second run\n");
  relocate_log_file(log_, dest, "agent.log");
  EXPECT_EQ(read(dest / "agent.log"), "second run\n");
  EXPECT_EQ(read(real), "");
}

// A copy that replaces an earlier one keeps that one's permission bits, so that whoever
// could read the earlier copy reads the new one; a first copy is the owner's alone.
TEST_F(RelocateLogFile, ACopyOverAnEarlierOneKeepsItsPermissions) {
  namespace sfs = std::filesystem;
  const auto dest = tmp_.path() / "dest";
  const auto mode = [&] { return sfs::status(dest / "agent.log").permissions() & sfs::perms::mask; };
  write(log_, "first");
  relocate_log_file(log_, dest, "agent.log");
  EXPECT_EQ(mode(), sfs::perms::owner_read | sfs::perms::owner_write);
  ASSERT_EQ(::chmod((dest / "agent.log").c_str(), 0644), 0);
  write(log_, "second");
  relocate_log_file(log_, dest, "agent.log");
  EXPECT_EQ(read(dest / "agent.log"), "second");
  EXPECT_EQ(mode(), static_cast<sfs::perms>(0644));
}

// On every kind of home (one whose file system has no locks and no files without a name,
// one without hard links), the log is copied and emptied, and nothing is left beside the
// copy.
TEST_F(RelocateLogFile, OnEveryFileSystemTheLogIsCopied) {
  const auto dest = tmp_.path() / "dest";
  ASSERT_TRUE(fs::create_dir(dest).has_value());
  int round = 0;
  testing_support::on_each_file_system([&] {
    const std::string content = "log " + std::to_string(round++);
    write(log_, content);
    relocate_log_file(log_, dest, "agent.log");
    EXPECT_EQ(read(dest / "agent.log"), content);
    EXPECT_EQ(read(log_), "");
    EXPECT_EQ(names_in(dest), std::vector<std::string>{"agent.log"});
  });
}

// What the agent writes to its log while the relocation copies it and puts the copy in
// place goes to the copy: nothing is lost in between, and the log is empty afterwards.
// Here the agent writes just as the copy is renamed over the earlier one.
TEST_F(RelocateLogFile, WhatTheLogGainsMeanwhileGoesToTheCopy) {
  const auto dest = tmp_.path() / "dest";
  ASSERT_TRUE(fs::create_dir(dest).has_value());
  write(dest / "agent.log", "the copy made last time");
  std::string before;
  for (int i = 0; i < 20'000; ++i) before += "line " + std::to_string(i) + "\n";
  testing_support::on_each_file_system([&] {
    write(log_, before);
    const std::string gained = "written while the copy was put in place\n";
    {
      const testing_support::BeforeNext agent(testing_support::Call::rename, [&] {
        const int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, gained.data(), gained.size()), static_cast<ssize_t>(gained.size()));
        ::close(fd);
      });
      relocate_log_file(log_, dest, "agent.log");
      EXPECT_TRUE(agent.ran());
    }
    const std::string copy = read(dest / "agent.log");
    EXPECT_TRUE(copy == before + gained)
        << copy.size() << " bytes, against " << (before + gained).size()
        << (copy.ends_with(gained) ? "" : "; the bytes written meanwhile are lost");
    EXPECT_EQ(read(log_), "");
  });
}

// In a sticky folder that every user may write (/tmp), another user may put anything at
// the log's name: a link to a file of the caller's, or a file of its own. The relocation
// follows a link only when it is the caller's or the folder owner's, and copies and empties
// no file that another user put there; anywhere else a link is followed as before.
TEST(RelocateLogFileInASharedFolder, TakesOnlyTheCallersOwnEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  constexpr uid_t THIRD = 65533;  // neither the caller nor OTHER_USER
  const struct {
    const char* name;
    uid_t folder_owner;
    std::optional<uid_t> link_by;  // who made a link at the log's name; none: a file of the planter's
    uid_t planter;
    bool taken;
  } cases[] = {
      {"a link of another user", 0, hostile::OTHER_USER, hostile::OTHER_USER, false},
      {"a file of another user", 0, std::nullopt, hostile::OTHER_USER, false},
      {"a link of the caller's", 0, 0, 0, true},
      {"a file of the caller's", 0, std::nullopt, 0, true},
      {"a link of the folder's owner", hostile::OTHER_USER, hostile::OTHER_USER, hostile::OTHER_USER, true},
      {"a file of the folder's owner", hostile::OTHER_USER, std::nullopt, hostile::OTHER_USER, true},
      {"a link of a third user", hostile::OTHER_USER, THIRD, THIRD, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    selftest::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const auto shared = tmp.path() / "shared", dest = tmp.path() / "dest";
    ASSERT_TRUE(fs::create_dir(shared).has_value());
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto precious = tmp.path() / "precious";
    ASSERT_TRUE(fs::write_file(precious, "the caller's own\n").has_value());
    const auto log = shared / "agent.log";
    EXPECT_EQ(hostile::run_guarded(
                  [&] {
                    if (c.planter != 0 && !hostile::become(c.planter)) return false;
                    if (c.link_by) return ::symlink(precious.c_str(), log.c_str()) == 0;
                    return fs::write_file(log, "the planter's own\n").has_value() &&
                           ::chmod(log.c_str(), 0666) == 0;
                  },
                  {.time = std::chrono::seconds(30)}),
              "ok");
    const std::string planted = fs::read_bytes(log).value_or("<unreadable>");
    relocate_log_file(log, dest, "agent.log");
    if (c.taken) {
      EXPECT_EQ(fs::read_bytes(dest / "agent.log").value_or("<no copy>"), planted);
      EXPECT_EQ(fs::read_bytes(log).value_or("<unreadable>"), "");
    } else {
      EXPECT_FALSE(fs::exists(dest / "agent.log"));
      EXPECT_EQ(fs::read_bytes(log).value_or("<unreadable>"), planted);
    }
    EXPECT_EQ(fs::read_bytes(precious).value_or("<unreadable>"),
              c.taken && c.link_by ? "" : "the caller's own\n");
  }
}

// A log longer than the memory the relocation may use goes through whole.
TEST_F(RelocateLogFile, LongLogIsCopiedWithinBoundedMemory) {
  write(log_, "head\n");
  std::filesystem::resize_file(log_, 96u << 20);
  const auto dest = tmp_.path() / "dest";
  EXPECT_EQ(hostile::run_guarded(
                [&] {
                  relocate_log_file(log_, dest, "agent.log");
                  return true;
                },
                {.time = std::chrono::seconds(20), .memory = 32u << 20}),
            "ok");
  EXPECT_EQ(fs::metadata(dest / "agent.log").value().size, 96u << 20);
  EXPECT_EQ(fs::metadata(log_).value().size, 0u);
}

}  // namespace

// Relocating a log onto itself (directly or through a link) must not empty the only copy.
TEST(RelocateLogFileOntoItself, KeepsTheLog) {
  selftest::TempDir tmp;
  const auto log = tmp.path() / "agent.log";
  ASSERT_TRUE(platform::fs::write_file(log, "keep me\n").has_value());
  std::filesystem::create_symlink(tmp.path(), tmp.path() / "same");
  for (const auto& dir : {tmp.path(), tmp.path() / "same"}) {
    relocate_log_file(log, dir, "agent.log");
    EXPECT_EQ(platform::fs::read_bytes(log).value_or("<unreadable>"), "keep me\n") << dir;
  }
}

namespace {

// Starts kiv-selftest on the relocation checks with its output in `output`, the
// temporary directory given by `tmpdir` ("TMPDIR=..."). Its pid, or -1.
pid_t start_relocation_checks(const std::string& tmpdir, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> args{"env", tmpdir, KIV_SELFTEST_PATH, "--color", "never", "live::start"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/usr/bin/env", &actions, nullptr, argv.data(), nullptr) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

// The checks' folders have fixed names in the temporary directory. Four self-test runs of
// them at once, over and over, must take turns on the folders and never fail.
TEST(RelocateChecks, RunsAtTheSameTimeNeverCollide) {
  selftest::TempDir tmp;
  const std::string tmpdir = "TMPDIR=" + tmp.path().string();
  for (int round = 0; round < 25; ++round) {
    std::vector<std::pair<pid_t, std::string>> runs;
    for (int i = 0; i < 4; ++i) {
      const auto output = (tmp.path() / ("run-" + std::to_string(i) + ".out")).string();
      runs.emplace_back(start_relocation_checks(tmpdir, output), output);
    }
    for (const auto& [pid, output] : runs) {
      ASSERT_GT(pid, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "round " << round << ":\n"
          << fs::read_bytes(output).value_or("<no output>");
    }
  }
}
