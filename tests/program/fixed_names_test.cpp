// The checks that use names the design fixes, in a temporary folder that other users may
// write: what another user leaves at those names (a link into a folder of ours, an entry of
// their own) is neither followed, written, read nor removed, and fails the check with a
// message that names it; what this user left there is taken away, a link itself and not
// what it leads to. The runs of one user take turns at the names on a lock file that only
// that user can hold, so another user can neither stall them nor be stalled by them.
//
// Most cases need another user: the test runs as root and plants entries from a child that
// drops to the user nobody. Without root they are skipped, and say so.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child.h"
#include "../support/file_systems.h"
#include "../support/hostile_files.h"
#include "common/dorvex.h"
#include "kiv/new_alarm.h"
#include "live/start.h"
#include "platform/env.h"
#include "platform/process.h"
#include "selftest/env.h"

namespace {

namespace sfs = std::filesystem;
constexpr uid_t OTHER = hostile::OTHER_USER;

// What a check's failure said, or nothing when it passed.
std::optional<std::string> failure_of(const selftest::Check& check) {
  try {
    check.body();
  } catch (const selftest::CheckFailure& f) {
    return f.message();
  }
  return std::nullopt;
}

// Runs `body` in a child process as the user nobody; whether it ran to its end.
bool as_other_user(const std::function<void()>& body) {
  stress::Child child([&] {
    if (!hostile::become(OTHER)) ::_exit(stress::CHILD_FAILED);
    body();
  });
  return child.exited_cleanly();
}

std::string read_file(const sfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the checks see as their temporary folder: a folder that every user may write, with
// the sticky bit, as /tmp is; and a folder of ours, with a file, that links may lead to.
class SharedTemporaryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant entries as another user";
    ASSERT_EQ(::chmod(shared_.path().c_str(), 01777), 0);
    ASSERT_TRUE(platform::env::set("TMPDIR", shared_.path().string()).has_value());
    std::ofstream(victim_.path() / "precious") << "mine";
  }
  // The victim folder is as it was: only its file, with its bytes.
  void expect_victim_untouched() const {
    std::vector<std::string> names;
    for (const auto& entry : sfs::directory_iterator(victim_.path()))
      names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"precious"});
    EXPECT_EQ(read_file(victim_.path() / "precious"), "mine");
  }
  sfs::path at(const std::string& name) const { return shared_.path() / name; }

  selftest::EnvGuard saved_{"TMPDIR", "QEP_HOME"};
  selftest::TempDir victim_;
  selftest::TempDir shared_;
};

struct FixedName {
  std::string name;
  bool folder;  // a folder of that name, or a file
  const selftest::Check* check;
};

std::vector<FixedName> fixed_names() {
  return {
      {"kiv_test_relocate_src", true, &live::start::tests::test_relocate_log_file},
      {"kiv_test_relocate_dst", true, &live::start::tests::test_relocate_log_file},
      {"kiv_test_relocate_dst_missing", true, &live::start::tests::test_relocate_log_file_missing_source},
      {"new_alarm_test_body.txt", false,
       &kiv::new_alarm::tests::resolve_body_uses_file_when_positional_empty},
      {"qep-dorvex-test-" + std::to_string(platform::process::current_pid()), true,
       &common::dorvex::tests::new_returns_notfound_when_dorvex_missing},
  };
}

// Another user's link into our folder (or to our file), and another user's own folder or
// file: each fails the check, naming it, and stays as it was; the victim is untouched.
TEST_F(SharedTemporaryFolder, AnotherUsersEntryAtAFixedNameFailsTheCheckAndIsLeftAsItIs) {
  for (const auto& fixed : fixed_names()) {
    const auto path = at(fixed.name);
    const auto target = fixed.folder ? victim_.path() : victim_.path() / "precious";
    for (const bool link : {true, false}) {
      SCOPED_TRACE(fixed.name + (link ? ": another user's link" : ": another user's entry"));
      ASSERT_TRUE(as_other_user([&] {
        if (link) {
          sfs::create_symlink(target, path);
        } else if (fixed.folder) {
          sfs::create_directory(path);
          std::ofstream(path / "theirs") << "kept";
        } else {
          std::ofstream(path) << "kept";
        }
      }));
      const auto failure = failure_of(*fixed.check);
      ASSERT_TRUE(failure.has_value()) << "the check passed";
      EXPECT_NE(failure->find("an entry of another user (uid 65534) stands at " + path.string()),
                std::string::npos)
          << *failure;
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "the entry was removed";
      EXPECT_EQ(st.st_uid, OTHER);
      if (link)
        EXPECT_EQ(sfs::read_symlink(path), target);
      else
        EXPECT_EQ(read_file(fixed.folder ? path / "theirs" : path), "kept");
      expect_victim_untouched();
      sfs::remove_all(path);
    }
  }
}

// A link that this user left at a fixed name (an earlier run, say) is removed itself, not
// followed: the check passes, and the folder the link led to is untouched.
TEST_F(SharedTemporaryFolder, ALinkOfThisUserAtAFixedNameIsRemovedNotFollowed) {
  for (const auto& fixed : fixed_names()) {
    SCOPED_TRACE(fixed.name);
    const auto path = at(fixed.name);
    sfs::create_symlink(fixed.folder ? victim_.path() : victim_.path() / "precious", path);
    EXPECT_EQ(failure_of(*fixed.check), std::nullopt);
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(path))) << "left at the name";
    expect_victim_untouched();
  }
}

// The lock file of the runs of one user (root here) is taken by another user: the checks
// that take turns fail, naming it, and leave it as it is.
TEST_F(SharedTemporaryFolder, AnotherUsersEntryAtTheLockNameFailsTheChecksNamingIt) {
  const auto lock_file = at(".kiv-selftest-0.lock");
  ASSERT_TRUE(as_other_user([&] { std::ofstream(lock_file) << "theirs"; }));
  for (const auto* check : {&live::start::tests::test_relocate_log_file,
                            &live::start::tests::test_relocate_log_file_missing_source,
                            &kiv::new_alarm::tests::resolve_body_uses_file_when_positional_empty}) {
    const auto failure = failure_of(*check);
    ASSERT_TRUE(failure.has_value()) << check->line;
    EXPECT_NE(failure->find("an entry of another user (uid 65534) stands at " + lock_file.string()),
              std::string::npos)
        << *failure;
  }
  EXPECT_EQ(read_file(lock_file), "theirs");
}

const selftest::Check* const TURN_TAKERS[] = {
    &live::start::tests::test_relocate_log_file, &live::start::tests::test_relocate_log_file_missing_source,
    &kiv::new_alarm::tests::resolve_body_uses_file_when_positional_empty};

// Another user holding every lock they can take on the temporary folder (its own flock
// among them) holds up no check: the turns are on a file that only this user may open.
TEST_F(SharedTemporaryFolder, AnotherUserHoldingTheFoldersLocksHoldsUpNoCheck) {
  ASSERT_EQ(::chmod(shared_.path().c_str(), 01777), 0);
  auto holder = hostile::foreign_holder(shared_.path());
  ASSERT_TRUE(holder.has_value());
  ASSERT_GT(holder->locks, 0);
  for (const auto* check : TURN_TAKERS) EXPECT_EQ(failure_of(*check), std::nullopt) << check->line;
  EXPECT_TRUE(sfs::is_empty(shared_.path()));
}

// The checks of another user's run at the same time neither wait on our turn nor take it.
TEST_F(SharedTemporaryFolder, RunsOfAnotherUserNeverWaitOnOurTurn) {
  const auto ours = selftest::lock_shared_names();
  EXPECT_TRUE(as_other_user([] {
    if (failure_of(kiv::new_alarm::tests::resolve_body_uses_file_when_positional_empty)) ::_exit(5);
  })) << "the other user's check failed";
}

// On NFS, which refuses flock on a folder (EBADF) but carries byte-range locks, the checks
// take their turns all the same.
TEST(FixedNameTurns, AreTakenWhereFolderLocksAreRefused) {
  selftest::EnvGuard saved{"TMPDIR"};
  selftest::TempDir tmp;
  ASSERT_TRUE(platform::env::set("TMPDIR", tmp.path().string()).has_value());
  {
    const testing_support::Emulated nfs(testing_support::FileSystem::nfs);
    for (const auto* check : TURN_TAKERS) EXPECT_EQ(failure_of(*check), std::nullopt) << check->line;
  }
  EXPECT_TRUE(sfs::is_empty(tmp.path()));
}

// The relocation check's missing source is a fixed name in /tmp itself. In a /tmp of its
// own (a mount namespace of a child), another user's entry there fails the check, naming
// it, and is neither followed nor touched: a link to a file of ours, a link that leads
// nowhere (which a look that follows links takes for nothing), and a file of theirs.
TEST(MissingSourceCheck, AnotherUsersEntryAtTheSourceFailsTheCheckUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a /tmp of its own and for another user";
  const std::string source = "/tmp/kiv_test_no_such_file_ever.log";
  enum class Plant { link_to_ours, dangling_link, their_file };
  for (const auto plant : {Plant::link_to_ours, Plant::dangling_link, Plant::their_file}) {
    stress::Pipe report;
    stress::Child child([&] {
      report.close_read();
      auto say = [&](const std::string& text) {
        (void)stress::send_report(report.write_end(), text);
        ::_exit(0);
      };
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        say("no /tmp of its own: " + std::string(std::strerror(errno)));
      if (!platform::env::set("TMPDIR", "/tmp")) say("TMPDIR not set");
      std::ofstream("/tmp/ours") << "mine";
      const bool planted = as_other_user([&] {
        if (plant == Plant::link_to_ours) sfs::create_symlink("/tmp/ours", source);
        if (plant == Plant::dangling_link) sfs::create_symlink("/tmp/nothing-here", source);
        if (plant == Plant::their_file) std::ofstream(source) << "kept";
      });
      if (!planted) say("not planted");
      const auto failure = failure_of(live::start::tests::test_relocate_log_file_missing_source);
      struct stat st {};
      const bool untouched = ::lstat(source.c_str(), &st) == 0 && st.st_uid == OTHER &&
                             read_file("/tmp/ours") == "mine" && !sfs::exists("/tmp/nothing-here") &&
                             (plant != Plant::their_file || read_file(source) == "kept");
      say(failure.value_or("passed") + (untouched ? "" : " (touched)"));
    });
    report.close_write();
    const auto said = stress::next_report(report.read_end()).value_or("no report");
    EXPECT_TRUE(child.exited_cleanly());
    if (said.starts_with("no /tmp of its own")) GTEST_SKIP() << said;
    EXPECT_EQ(said, "an entry of another user (uid 65534) stands at " + source + "; it is left as it is")
        << static_cast<int>(plant);
  }
}

}  // namespace
