#include "platform/replace.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child.h"
#include "../support/file_systems.h"
#include "../support/hostile_files.h"
#include "../support/rewrite_race.h"
#include "selftest/env.h"

namespace {

namespace fs = platform::fs;
namespace replace = platform::replace;
using namespace std::chrono_literals;
using testing_support::ALL_FILE_SYSTEMS;
using testing_support::Emulated;
using testing_support::on_each_file_system;

using testing_support::names_in;

std::string read(const fs::Path& p) { return fs::read_bytes(p).value_or("<unreadable>"); }

std::filesystem::perms mode_of(const fs::Path& p) {
  return std::filesystem::symlink_status(p).permissions() & std::filesystem::perms::mask;
}

// The file that a writer names for itself: the sibling's name, a dot and eight letters or
// digits.
bool is_own_name_of(const std::string& name, const std::string& sibling) {
  if (name.size() != sibling.size() + 9 || !name.starts_with(sibling + ".")) return false;
  return std::all_of(name.end() - 8, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// A user that is neither root nor OTHER_USER, for a writer that owns its files.
constexpr uid_t OWNER = 65533;

// A folder of the test's own, and the file that it replaces there.
class ReplaceInAFolder : public ::testing::Test {
 protected:
  selftest::TempDir tmp;
  const fs::Path target = tmp.path() / "a.json";
  const fs::Path sibling = tmp.path() / "a.json.tmp";
};

TEST(Replace, OneNamingRuleForTheSibling) {
  EXPECT_EQ(replace::sibling_for("/d/tovarik.json"), fs::Path("/d/tovarik.json.tmp"));
  EXPECT_EQ(replace::sibling_for("state"), fs::Path("state.tmp"));
  EXPECT_EQ(replace::folder_of("/d/tovarik.json"), fs::Path("/d"));
  EXPECT_EQ(replace::folder_of("tovarik.json"), fs::Path("."));
}

// Beside the target stays nothing: no sibling, no lock file.
TEST(Replace, LeavesTheTargetWholeAndNothingBesideIt) {
  on_each_file_system([] {
    selftest::TempDir tmp;
    const auto target = tmp.path() / "a.json";
    const auto sibling = tmp.path() / "a.json.tmp";
    for (const char* content : {"first", "second"}) {
      ASSERT_TRUE(replace::replace_through_sibling(target, sibling, content).has_value());
      EXPECT_EQ(read(target), content);
    }
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a.json"});
    using std::filesystem::perms;
    EXPECT_EQ(mode_of(target), perms::owner_read | perms::owner_write);
  });
}

// A reader that the old file let in (another user, a group) is let in by the new one too;
// set-id and sticky bits are never carried over, and a new file or one that replaces a link
// is the writer's own.
TEST_F(ReplaceInAFolder, KeepsThePermissionBitsOfTheFileItReplaces) {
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
    ASSERT_TRUE(replace::replace_through_sibling(target, sibling, "new").has_value()) << c.name;
    EXPECT_EQ(read(target), "new") << c.name;
    EXPECT_EQ(mode_of(target), static_cast<std::filesystem::perms>(c.after)) << c.name;
  }
}

// Whatever stands at the sibling's own name, at the lock file's name of earlier versions
// or at another name beside the target (a folder, a link, a FIFO, a file of another user,
// one of ours that others may open, one that cannot be read) neither stops the write nor
// is touched.
TEST_F(ReplaceInAFolder, NoEntryInTheFolderCanKeepTheWriterOut) {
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
  for (const auto file_system : ALL_FILE_SYSTEMS) {
    for (const auto* at : {"a.json.tmp", ".kiv.lock", "a.json.lock"}) {
      const auto path = tmp.path() / at;
      for (const auto& entry : entries) {
        const std::string what = std::string(entry.name) + " at " + at + " on " + name(file_system);
        // Only root can give a file to another user.
        if (entry.name == std::string("a file of another user") && ::geteuid() != 0) continue;
        ASSERT_TRUE(fs::remove_all(path).has_value());
        entry.plant(path);
        const std::string content = "write " + std::to_string(round++);
        EXPECT_EQ(hostile::run_guarded(
                      [&] {
                        const Emulated emulated(file_system);
                        return replace::replace_through_sibling(target, sibling, content).has_value();
                      },
                      {.time = 30s}),
                  "ok")
            << what;
        EXPECT_EQ(read(target), content) << what;
        const auto listed = fs::list_dir(tmp.path()).value();
        const auto it =
            std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e.path == path; });
        ASSERT_NE(it, listed.end()) << what;
        EXPECT_EQ(it->kind, entry.kind) << what;
        EXPECT_EQ(listed.size(), 3u) << what;  // the target, elsewhere and the entry
      }
      ASSERT_TRUE(fs::remove_all(path).has_value());
    }
  }
  EXPECT_EQ(read(elsewhere), "kept");
}

// A link at the target is replaced by the new file, not followed; one at the sibling's
// name is neither written through nor removed. The file behind either keeps its bytes.
TEST_F(ReplaceInAFolder, NeverWritesThroughALink) {
  const auto outside = tmp.path() / "outside";
  ASSERT_TRUE(fs::write_file(outside, "kept").has_value());
  std::filesystem::create_symlink(outside, sibling);
  std::filesystem::create_symlink(outside, target);
  ASSERT_TRUE(replace::replace_through_sibling(target, sibling, "new").has_value());
  EXPECT_EQ(read(outside), "kept");
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_TRUE(std::filesystem::is_symlink(sibling));
}

// A failure says which step failed and on what path, leaves the target as it was and
// nothing of the writer's in the folder.
TEST_F(ReplaceInAFolder, FailuresNameTheirStepAndLeaveTheFolderAsItWas) {
  ASSERT_TRUE(fs::write_file(target, "old").has_value());
  ASSERT_TRUE(fs::create_dir(tmp.path() / "other").has_value());
  ASSERT_TRUE(fs::create_dir(tmp.path() / "busy").has_value());
  ASSERT_TRUE(fs::write_file(tmp.path() / "busy" / "inside", "").has_value());
  const auto text = [](const fs::Path& p) { return p.string(); };
  const struct {
    const char* name;
    fs::Path target, sibling;
    std::errc code;
    std::string step;  // what the error's text begins with
  } cases[] = {
      {"a sibling in another folder", target, tmp.path() / "other" / "a.json.tmp",
       std::errc::invalid_argument,
       "write " + text(tmp.path() / "other" / "a.json.tmp") + " beside " + text(target) + ": "},
      {"a missing folder", tmp.path() / "gone" / "a.json", tmp.path() / "gone" / "a.json.tmp",
       std::errc::no_such_file_or_directory, "open the folder " + text(tmp.path() / "gone") + ": "},
      {"a target without a file name", tmp.path() / "", tmp.path() / "new.tmp",
       std::errc::no_such_file_or_directory, "rename " + text(tmp.path() / "new.tmp.")},
      {"a folder at the target", tmp.path() / "busy", tmp.path() / "busy.tmp", std::errc::is_a_directory,
       "rename " + text(tmp.path() / "busy.tmp.")},
  };
  for (const auto& c : cases) {
    const auto outcome = replace::replace_through_sibling(c.target, c.sibling, "x");
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().code, std::make_error_code(c.code)) << c.name;
    EXPECT_TRUE(outcome.error().text.starts_with(c.step)) << c.name << ": " << outcome.error().text;
    EXPECT_TRUE(outcome.error().text.ends_with(": " + outcome.error().code.message()))
        << c.name << ": " << outcome.error().text;
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"a.json", "busy", "other"}));
  EXPECT_TRUE(names_in(tmp.path() / "other").empty());
}

// A write that fails part way (here at a file size limit, as on a full disk) leaves the
// target as it was and no part of the new content anywhere.
TEST_F(ReplaceInAFolder, AWriteThatFailsLeavesNoPartOfIt) {
  ASSERT_TRUE(fs::write_file(target, "old").has_value());
  for (const auto file_system : ALL_FILE_SYSTEMS) {
    EXPECT_EQ(hostile::run_guarded(
                  [&] {
                    const Emulated emulated(file_system);
                    ::signal(SIGXFSZ, SIG_IGN);
                    const rlimit limit{64 << 10, 64 << 10};
                    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
                    const auto outcome =
                        replace::replace_through_sibling(target, sibling, std::string(1 << 20, 'x'));
                    return !outcome && outcome.error().code == std::errc::file_too_large &&
                           outcome.error().text.starts_with("write ");
                  },
                  {.time = 30s}),
              "ok")
        << name(file_system);
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a.json"});
  }
}

// A writer killed at its last step, its file named and not yet renamed, leaves that file
// (the sibling's name and eight letters or digits) and the target as it was; the next
// writer is not in its way.
TEST(Replace, AWriterKilledBeforeItsRenameLeavesOnlyItsOwnFile) {
  for (const auto file_system : ALL_FILE_SYSTEMS) {
    SCOPED_TRACE(name(file_system));
    selftest::TempDir tmp;
    const auto target = tmp.path() / "a.json";
    const auto sibling = tmp.path() / "a.json.tmp";
    ASSERT_TRUE(fs::write_file(target, "old").has_value());
    stress::Child writer([&] {
      const Emulated emulated(file_system);
      const testing_support::BeforeNext kill(testing_support::Call::rename, [] { ::raise(SIGKILL); });
      (void)replace::replace_through_sibling(target, sibling, "new");
    });
    EXPECT_TRUE(writer.killed());
    EXPECT_EQ(read(target), "old");
    auto names = names_in(tmp.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "a.json");
    EXPECT_TRUE(is_own_name_of(names[1], "a.json.tmp")) << names[1];
    EXPECT_EQ(read(tmp.path() / names[1]), "new");
    ASSERT_TRUE(replace::replace_through_sibling(target, sibling, "newer").has_value());
    EXPECT_EQ(read(target), "newer");
    EXPECT_EQ(names_in(tmp.path()).size(), 2u);
  }
}

// A writer that is stopped (Ctrl-Z) in the middle of its write keeps no other writer
// waiting: nothing is locked.
TEST_F(ReplaceInAFolder, AStoppedWriterKeepsNoOneWaiting) {
  ASSERT_TRUE(fs::write_file(target, "old").has_value());
  stress::Child stopped([&] {
    const testing_support::BeforeNext stop(testing_support::Call::rename, [] { ::raise(SIGSTOP); });
    (void)replace::replace_through_sibling(target, sibling, "stopped");
  });
  int status = 0;
  ASSERT_EQ(::waitpid(stopped.pid(), &status, WUNTRACED), stopped.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(hostile::run_guarded(
                [&] { return replace::replace_through_sibling(target, sibling, "new").has_value(); },
                {.time = 30s}),
            "ok");
  EXPECT_EQ(read(target), "new");
  stopped.kill();
  EXPECT_TRUE(stopped.killed());
}

// In a sticky folder that every user may write (/tmp), another user has put entries at the
// sibling's name and beside it, and holds every lock it may take there, the lock file of
// earlier versions that the owner left (mode 0644) included. The owner's writes go on as
// if none of it were there.
TEST_F(ReplaceInAFolder, AnotherUsersEntriesInASharedFolderStopNoWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as two other users";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  for (const auto& [at, mode] : {std::pair{target, 0600}, std::pair{tmp.path() / ".kiv.lock", 0644}}) {
    ASSERT_TRUE(fs::write_file(at, "the owner's").has_value());
    ASSERT_EQ(::chmod(at.c_str(), static_cast<mode_t>(mode)), 0);
    ASSERT_EQ(::chown(at.c_str(), OWNER, OWNER), 0);
  }
  auto other = hostile::foreign_holder(tmp.path(), [&] {
    std::error_code error;
    std::filesystem::create_directory(tmp.path() / "a.json.lock", error);
    std::filesystem::create_symlink(tmp.path() / "a.json", tmp.path() / "a.json.tmp.link", error);
    return fs::write_file(sibling, "another user's").has_value() && ::chmod(sibling.c_str(), 0666) == 0 &&
           !error;
  });
  ASSERT_TRUE(other.has_value());
  EXPECT_GE(other->locks, 4);  // the folder's two, at the least, and those of the owner's 0644 file
  int round = 0;
  for (const auto file_system : ALL_FILE_SYSTEMS) {
    const std::string content = "the owner's write " + std::to_string(round++);
    EXPECT_EQ(hostile::run_guarded(
                  [&] {
                    const Emulated emulated(file_system);
                    return hostile::become(OWNER) &&
                           replace::replace_through_sibling(target, sibling, content).has_value();
                  },
                  {.time = 30s}),
              "ok")
        << name(file_system);
    EXPECT_EQ(read(target), content) << name(file_system);
  }
  EXPECT_EQ(read(sibling), "another user's");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".kiv.lock", "a.json", "a.json.lock",
                                                            "a.json.tmp", "a.json.tmp.link"}));
}

// Root writing in a user's folder and the user writing there at the same time, as a root
// session and the user's own may: each write goes through, and every read is one whole
// content.
TEST(Replace, RootAndTheOwnerWriteOneFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  on_each_file_system([] {
    selftest::TempDir tmp;
    ASSERT_EQ(::chown(tmp.path().c_str(), OWNER, OWNER), 0);
    const auto target = tmp.path() / "a.json";
    const auto sibling = tmp.path() / "a.json.tmp";
    const std::string root_text(20'000, 'r'), owner_text(30'000, 'o');
    ASSERT_TRUE(replace::replace_through_sibling(target, sibling, owner_text).has_value());
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    bool became = false;
    const auto outcome = stress::race_rewrites(
        stress::Writers::processes, 200,
        {[&] { return replace::replace_through_sibling(target, sibling, root_text).has_value(); },
         [&] {
           if (!became) became = hostile::become(OWNER);
           return became && replace::replace_through_sibling(target, sibling, owner_text).has_value();
         }},
        [&] {
          const auto text = fs::read_bytes(target);
          if (text && (*text == root_text || *text == owner_text)) return std::string();
          return text ? std::to_string(text->size()) + " bytes" : text.error().message();
        });
    EXPECT_EQ(outcome.torn, 0) << outcome.reads << " reads, the first bad one: " << outcome.first_torn;
    EXPECT_TRUE(outcome.writers_ok) << "a write failed";
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a.json"});
  });
}

// No signal disposition of the host's changes: here a handler of SIGRTMAX with SA_RESTART
// and SIGRTMAX - 1 ignored, while writers of one folder keep getting in each other's way.
TEST(Replace, TheHostsSignalHandlersStayTheirs) {
  static std::atomic<int> caught{0};
  EXPECT_EQ(
      hostile::run_guarded(
          [] {
            struct sigaction host {};
            host.sa_handler = [](int) { ++caught; };
            host.sa_flags = SA_RESTART;
            ::sigemptyset(&host.sa_mask);
            if (::sigaction(SIGRTMAX, &host, nullptr) != 0) return false;
            ::signal(SIGRTMAX - 1, SIG_IGN);
            const auto dispositions = [] {
              std::vector<std::pair<void*, int>> all;
              for (int sig = 1; sig <= SIGRTMAX; ++sig) {
                struct sigaction now {};
                ::sigaction(sig, nullptr, &now);
                all.emplace_back(reinterpret_cast<void*>(now.sa_handler), now.sa_flags);
              }
              return all;
            };
            const auto before = dispositions();
            selftest::TempDir tmp;
            const auto target = tmp.path() / "a.json";
            std::atomic<bool> ok{true};
            std::vector<std::thread> writers;
            for (int w = 0; w < 8; ++w)
              writers.emplace_back([&, w] {
                const auto log = tmp.path() / ("log" + std::to_string(w));
                for (int i = 0; i < 25; ++i) {
                  if (!replace::replace_through_sibling(target, tmp.path() / "a.json.tmp",
                                                        std::string(w, 'x')))
                    ok = false;
                  if (!fs::write_file(log, "line\n") || !replace::copy_then_empty(log, tmp.path() / "copy"))
                    ok = false;
                }
              });
            for (auto& writer : writers) writer.join();
            ::raise(SIGRTMAX);
            return ok && dispositions() == before && caught == 1;
          },
          // Eight threads reserve a stack and a heap arena each.
          {.time = 60s, .memory = std::uintmax_t{4} << 30}),
      "ok");
}

// Writers of one file (fifty of them, one with a megabyte and the others with texts of
// their own lengths) replace it at once while a reader reads it: each read is the whole
// text of one of them, each write goes through, and nothing is left beside the file, also
// where no lock and no file without a name can be had.
class ReplaceWriters : public ::testing::TestWithParam<stress::Writers> {};

TEST_P(ReplaceWriters, NeverMixTheirBytes) {
  on_each_file_system([] {
    selftest::TempDir tmp;
    const auto target = tmp.path() / "a.json";
    const auto sibling = tmp.path() / "a.json.tmp";
    std::vector<std::string> texts{std::string(1 << 20, 'x')};
    for (int i = 1; i < 50; ++i) texts.push_back(std::string(static_cast<std::size_t>(i) * 97, 'a' + i % 26));
    ASSERT_TRUE(replace::replace_through_sibling(target, sibling, texts[1]).has_value());
    std::vector<std::function<bool()>> writes;
    for (const auto& text : texts)
      writes.push_back([&] { return replace::replace_through_sibling(target, sibling, text).has_value(); });
    const auto outcome = stress::race_rewrites(GetParam(), 20, writes, [&] {
      const auto text = fs::read_bytes(target);
      if (text && std::find(texts.begin(), texts.end(), *text) != texts.end()) return std::string();
      return text ? std::to_string(text->size()) + " bytes" : text.error().message();
    });
    EXPECT_EQ(outcome.torn, 0) << outcome.reads << " reads, the first bad one: " << outcome.first_torn;
    EXPECT_TRUE(outcome.writers_ok) << "a write failed";
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a.json"});
  });
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndProcesses, ReplaceWriters,
                         ::testing::Values(stress::Writers::threads, stress::Writers::processes),
                         stress::writers_name);

TEST(CopyThenEmpty, CopiesInChunksOverAnEarlierCopyAndEmptiesTheSource) {
  selftest::TempDir tmp;
  const auto from = tmp.path() / "from", to = tmp.path() / "to";
  // Several chunks and a ragged end, byte for byte.
  std::string content;
  for (int i = 0; content.size() < 300'000; ++i) content += std::to_string(i) + "\n";
  on_each_file_system([&] {
    ASSERT_TRUE(fs::write_file(from, content).has_value());
    ASSERT_TRUE(fs::write_file(to, std::string(400'000, 'o')).has_value());
    ASSERT_TRUE(replace::copy_then_empty(from, to).has_value());
    EXPECT_EQ(read(to), content);
    EXPECT_EQ(read(from), "");
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"from", "to"}));
  });

  // A file longer than the memory the copy may use.
  std::filesystem::resize_file(from, 96u << 20);
  EXPECT_EQ(hostile::run_guarded([&] { return replace::copy_then_empty(from, to).has_value(); },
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
        hostile::run_guarded([&] { return !replace::copy_then_empty(to, tmp.path() / "out").has_value(); }),
        "ok")
        << "from a " << hostile::name(kind);
    EXPECT_FALSE(fs::exists(tmp.path() / "out"));
    EXPECT_EQ(hostile::run_guarded([&] { return replace::copy_then_empty(from, to).has_value(); }), "ok")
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
  ASSERT_TRUE(replace::copy_then_empty(link, tmp.path() / "copy").has_value());
  EXPECT_EQ(read(tmp.path() / "copy"), "through a link");
  EXPECT_EQ(read(log), "");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// A copy that would take the source's own place (the target is the source, directly or
// through a folder link) is refused before anything is written.
TEST(CopyThenEmpty, NeverReplacesItsOwnSource) {
  selftest::TempDir tmp;
  const auto log = tmp.path() / "agent.log";
  ASSERT_TRUE(fs::write_file(log, "keep me").has_value());
  std::filesystem::create_symlink(tmp.path(), tmp.path() / "same");
  for (const auto& target : {log, tmp.path() / "same" / "agent.log"}) {
    const auto outcome = replace::copy_then_empty(log, target);
    ASSERT_FALSE(outcome.has_value()) << target;
    EXPECT_EQ(outcome.error().code, std::errc::invalid_argument) << target;
  }
  EXPECT_EQ(read(log), "keep me");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"agent.log", "same"}));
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
              if (!hostile::become(hostile::OTHER_USER)) return false;
              const auto outcome = replace::copy_then_empty(log, dest / "copy");
              return !outcome && outcome.error().code == std::errc::permission_denied &&
                     outcome.error().text.starts_with("empty " + log.string() + ": ");
            }),
            "ok");
  EXPECT_EQ(read(dest / "copy"), "read only");
  EXPECT_EQ(read(log), "read only");
}

}  // namespace
