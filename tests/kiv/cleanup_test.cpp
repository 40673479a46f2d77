/*
 * Tests for cleanup_session and settle_session_id. Each test lays out perch folders under a
 * scratch QEP_HOME, each usually holding an info.json record and a ready marker. It runs one
 * clean-up pass for a session id, then checks which folders, markers and files survive and which
 * status lines were printed. The Cleanup fixture sets the environment before every test and
 * captures status in a string stream, which is compared byte for byte with line(). SleepingChild
 * forks a real process so that a kill can be observed through waitpid.
 */
#include "kiv/cleanup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/hostile_files.h"
#include "common/kivery.h"
#include "common/types.h"
#include "platform/env.h"
#include "platform/fatal.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "selftest/env.h"

namespace {

using namespace kiv::cleanup;
using common::types::PerchState;
using common::types::PidNumber;
using common::types::PidText;
using common::types::PidValue;
using std::filesystem::path;
namespace fs = platform::fs;
namespace kivery = common::kivery;

// The status line of one cleaned perch, byte for byte (cyan, U+2716, reset).
std::string line(const std::string& id) {
  // The id is spliced in unescaped, so expected output for a folder name holds exactly the bytes
  // the clean-up must print for it.
  return "\x1b[36m\xe2\x9c\x96 CLEANED:" + id + " (session cleanup)\x1b[0m\n";
}

// The names in a folder, in the order the listing gives them.
std::vector<std::string> names(const path& dir) {
  std::vector<std::string> out;
  // A failed listing yields an empty vector, so names() of a missing folder is empty rather than
  // an error.
  const auto entries = fs::list_dir(dir);
  if (entries)
    for (const auto& e : *entries) out.push_back(e.path.filename().string());
  return out;
}

// Gives an order-free view for tests that care which entries remain, not the order the listing
// returns them in.
std::set<std::string> name_set(const path& dir) {
  const auto all = names(dir);
  return {all.begin(), all.end()};
}

// A scratch home; KIV_SESSION_ID starts unset. Status lines are captured.
class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both setters are asserted: if either fails, the test stops before any perch is written, so a
    // session id from the outer shell can never pick perches.
    ASSERT_TRUE(platform::env::set("QEP_HOME", tmp_.path().string()).has_value());
    ASSERT_TRUE(platform::env::remove("KIV_SESSION_ID").has_value());
  }
  // A perch id is simply the folder name directly under kivery_dir().
  static path perch(const std::string& id) { return kivery::kivery_dir() / id; }
  static void write_text(const path& file, const std::string& text) {
    ASSERT_TRUE(fs::create_dir_all(file.parent_path()).has_value());
    ASSERT_TRUE(fs::write_file(file, text).has_value());
  }
  // The default pid 1 is one the clean-up refuses to signal (see
  // PidsThatMustNotBeSignalledAreSkippedAndTheRunGoesOn), so tests that keep it kill no real
  // process.
  static std::string record(const std::string& id, PerchState state, const std::string& session,
                            PidValue pid = PidNumber{1}) {
    return common::types::serialize_info_json({id, "1970-01-01T00:00:00+00:00", "test", std::move(pid),
                                               session, state, std::nullopt, std::nullopt, std::nullopt});
  }
  // A perch with its record and ready marker.
  static void write_perch(const std::string& id, PerchState state, const std::string& session,
                          PidValue pid = PidNumber{1}) {
    write_text(perch(id) / "info.json", record(id, state, session, std::move(pid)));
    write_text(perch(id) / "ready", "");
  }
  // "Up" means the ready marker exists: a soft stop removes it and keeps the folder, while a full
  // removal takes the whole folder.
  static bool is_up(const std::string& id) { return fs::exists(perch(id) / "ready"); }
  static void set_session_env(const std::string& value) {
    ASSERT_TRUE(platform::env::set("KIV_SESSION_ID", value).has_value());
  }
  void clean(std::optional<std::string_view> id) { cleanup_session(id, status_); }

  selftest::EnvGuard guard_{"QEP_HOME", "KIV_SESSION_ID"};
  selftest::TempDir tmp_;
  std::ostringstream status_;
};

// An explicit id beats KIV_SESSION_ID: only the sess-arg perch is printed and the sess-env perch
// keeps its marker.
TEST_F(Cleanup, ExplicitIdWinsOverTheEnvironment) {
  write_perch("by-arg", PerchState::Listener, "sess-arg");
  write_perch("by-env", PerchState::Listener, "sess-env");
  set_session_env("sess-env");
  clean("sess-arg");
  EXPECT_EQ(status_.str(), line("by-arg"));
  EXPECT_TRUE(is_up("by-env"));
}

// An environment value that is set but empty still counts as an id; it matches the perch whose
// recorded session is the empty string.
TEST_F(Cleanup, WithoutArgumentTheEnvironmentIsUsedEvenWhenEmpty) {
  write_perch("by-env", PerchState::Listener, "sess-env");
  write_perch("no-session", PerchState::Listener, "");
  set_session_env("sess-env");
  clean(std::nullopt);
  EXPECT_EQ(status_.str(), line("by-env"));

  // The stream is reset so the second pass is judged on its own output.
  status_.str("");
  set_session_env("");
  clean(std::nullopt);
  EXPECT_EQ(status_.str(), line("no-session"));
}

// With no argument and KIV_SESSION_ID unset, nothing is printed or stopped and only .session-cache
// is deleted. The settled id then ends in "-" plus this process's pid.
TEST_F(Cleanup, WithNeitherAFreshIdIsSoughtAndOnlyTheSessionCacheGoes) {
  write_perch("listener", PerchState::Listener, "sess-1");
  write_perch("no-session", PerchState::Working, "");
  write_text(kivery::kivery_dir() / ".session-cache", "cached");
  clean(std::nullopt);
  EXPECT_EQ(status_.str(), "");
  EXPECT_FALSE(fs::exists(kivery::kivery_dir() / ".session-cache"));
  EXPECT_TRUE(is_up("listener"));
  EXPECT_TRUE(is_up("no-session"));
  EXPECT_TRUE(
      settle_session_id(std::nullopt).ends_with("-" + std::to_string(platform::process::current_pid())));
}

// "sess-1" must not match "sess-10", and a record with a blank after each colon does not match
// either, since the search uses the compact text.
TEST_F(Cleanup, MatchesTheWholeIdInTheCompactFormOnly) {
  write_perch("one", PerchState::Listener, "sess-1");
  write_perch("ten", PerchState::Listener, "sess-10");
  // The same record as another writer might lay it out: a blank after each colon.
  write_text(perch("pretty") / "info.json",
             nlohmann::ordered_json::parse(record("pretty", PerchState::Listener, "sess-1")).dump(2));
  write_text(perch("pretty") / "ready", "");
  clean("sess-1");
  EXPECT_EQ(status_.str(), line("one"));
  EXPECT_FALSE(is_up("one"));
  EXPECT_TRUE(is_up("ten"));
  EXPECT_TRUE(is_up("pretty"));
}

// Working perches are removed whole, Psyche perches are left running and unprinted, and every
// other state is soft-stopped with its record kept.
TEST_F(Cleanup, ActionFollowsTheRecordedState) {
  const struct {
    const char* id;
    PerchState state;
  } perches[] = {
      {"p-listener", PerchState::Listener}, {"p-capsule", PerchState::Capsule},
      {"p-live", PerchState::Live},         {"p-spine", PerchState::Spine},
      {"p-touch", PerchState::Touch},       {"p-psyche", PerchState::Psyche},
      {"p-working", PerchState::Working},
  };
  for (const auto& p : perches) write_perch(p.id, p.state, "sess");
  // Same state but another session, so it must stay up.
  write_perch("other-working", PerchState::Working, "sess-other");
  clean("sess");

  for (const auto& p : perches) {
    SCOPED_TRACE(p.id);
    if (p.state == PerchState::Working) {
      EXPECT_FALSE(fs::exists(perch(p.id)));
    } else if (p.state == PerchState::Psyche) {
      EXPECT_TRUE(is_up(p.id));
    } else {
      EXPECT_FALSE(is_up(p.id));
      EXPECT_TRUE(fs::exists(perch(p.id) / "info.json"));
    }
  }
  EXPECT_TRUE(is_up("other-working"));
  std::istringstream lines(status_.str());
  std::set<std::string> printed;
  // getline drops the newline, so it is added back to compare with line().
  for (std::string l; std::getline(lines, l);) printed.insert(l + "\n");
  const std::set<std::string> wanted{line("p-listener"), line("p-capsule"), line("p-live"),
                                     line("p-spine"),    line("p-touch"),   line("p-working")};
  EXPECT_EQ(printed, wanted);
}

// A soft stop removes the poison, .idle-ready and .has-messages markers. It also removes inbox
// files ending in lowercase ".msg" after a non-empty stem: m1.msg and x.y.msg go, while m2.MSG,
// .msg and the folder stay. Other files such as spool.db survive.
TEST_F(Cleanup, SoftStopTakesMarkersAndMsgFilesOnly) {
  write_perch("listener", PerchState::Listener, "sess");
  const path dir = perch("listener");
  for (const char* name : {"poison", ".idle-ready", ".has-messages", "spool.db", "notes.txt"})
    write_text(dir / name, "x");
  for (const char* name : {"m1.msg", "x.y.msg", "m2.MSG", "note.txt", ".msg", "plain"})
    write_text(dir / "inbox" / name, "x");
  write_text(dir / "inbox" / "folder.msg" / "inside.msg", "x");  // a folder is not an inbox file
  clean("sess");

  EXPECT_EQ(name_set(dir), (std::set<std::string>{"info.json", "spool.db", "notes.txt", "inbox"}));
  EXPECT_EQ(name_set(dir / "inbox"),
            (std::set<std::string>{"m2.MSG", "note.txt", ".msg", "plain", "folder.msg"}));
  EXPECT_TRUE(fs::exists(dir / "inbox" / "folder.msg" / "inside.msg"));
}

// A record that holds the session pattern but fails to parse is removed with its whole folder and
// still printed.
TEST_F(Cleanup, MatchingRecordThatDoesNotParseIsRemovedWhole) {
  // Holds the pattern but lacks `state`.
  write_text(perch("broken") / "info.json",
             "{\"kiv_id\":\"broken\",\"started\":\"s\",\"mode\":\"m\",\"pid\":1,\"session_id\":\"sess\"}");
  write_text(perch("broken") / "spool.db", "x");
  clean("sess");
  EXPECT_FALSE(fs::exists(perch("broken")));
  EXPECT_EQ(status_.str(), line("broken"));
}

// An unknown member may hold any well-formed JSON: numbers beyond a double and escaped
// lone surrogates included. Such a record is a listener's, and the listener is soft-stopped,
// its record and spool kept.
TEST_F(Cleanup, ARecordWithAnyWellFormedExtraMemberIsSoftStopped) {
  const char* extras[] = {"1e400",
                          "-1e999",
                          "123e45678",
                          R"("\ud800")",
                          R"("\udc00x")",
                          R"("\ud800\u0041")",
                          R"({"n": [1e400, "\udfff"]})"};
  int n = 0;
  for (const char* extra : extras) {
    const std::string id = "extra-" + std::to_string(n++);
    std::string text = record(id, PerchState::Listener, "sess");
    // The insertion point is just before the record's final closing brace, so {…} becomes
    // {…,"extra":1e400}.
    text.insert(text.size() - 1, std::string(",\"extra\":") + extra);
    write_text(perch(id) / "info.json", text);
    write_text(perch(id) / "ready", "");
    write_text(perch(id) / "spool.db", "x");
  }
  clean("sess");
  for (int i = 0; i < n; ++i) {
    const std::string id = "extra-" + std::to_string(i);
    EXPECT_FALSE(is_up(id)) << extras[i];
    EXPECT_TRUE(fs::exists(perch(id) / "info.json")) << extras[i];
    EXPECT_TRUE(fs::exists(perch(id) / "spool.db")) << extras[i];
  }
  const std::string printed = status_.str();
  // One line per perch: seven extras give seven newlines.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), n);
}

// A record nested beyond the reader's bound is well-formed, only too deep to be read: it is
// skipped as an unreadable one is, perch and process untouched. Damaged text after the
// deep member still makes it a broken record.
TEST_F(Cleanup, ARecordBeyondTheReadersBoundIsSkipped) {
  // 600 nested arrays, well-formed but deeper than the reader accepts. The first record is
  // Working, so a normal pass would delete it; being skipped, it keeps its marker and spool.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  std::string text = record("deep", PerchState::Working, "sess");
  text.insert(text.size() - 1, ",\"extra\":" + deep);
  write_text(perch("deep") / "info.json", text);
  write_text(perch("deep") / "ready", "");
  write_text(perch("deep") / "spool.db", "x");
  std::string broken = record("deep-broken", PerchState::Listener, "sess");
  // The trailing comma after the deep member makes the text invalid, so this perch takes the
  // broken-record path and is removed whole.
  broken.insert(broken.size() - 1, ",\"extra\":" + deep + ",");
  write_text(perch("deep-broken") / "info.json", broken);
  clean("sess");
  EXPECT_TRUE(is_up("deep"));
  EXPECT_TRUE(fs::exists(perch("deep") / "spool.db"));
  EXPECT_FALSE(fs::exists(perch("deep-broken")));
  EXPECT_EQ(status_.str(), line("deep-broken"));
}

// Non-UTF-8 text, a perch with no record, a record that is a folder, and top-level files holding
// the pattern are each left untouched and print nothing.
TEST_F(Cleanup, EntriesThatAreNotReadablePerchesAreLeftAlone) {
  const std::string pattern = "\"session_id\":\"sess\"";
  write_text(perch("not-utf8") / "info.json", "\xff" + pattern);
  write_text(perch("no-record") / "ready", "");
  ASSERT_TRUE(fs::create_dir_all(perch("record-is-folder") / "info.json").has_value());
  write_text(kivery::kivery_dir() / "stray-file", pattern);
  write_text(kivery::kivery_dir() / ".registry", pattern);
  clean("sess");
  EXPECT_EQ(status_.str(), "");
  EXPECT_TRUE(fs::exists(perch("not-utf8") / "info.json"));
  EXPECT_TRUE(is_up("no-record"));
  EXPECT_TRUE(fs::exists(perch("record-is-folder") / "info.json"));
  EXPECT_TRUE(fs::exists(kivery::kivery_dir() / "stray-file"));
  EXPECT_TRUE(fs::exists(kivery::kivery_dir() / ".registry"));
}

// A record that is a FIFO, a device or far too long is skipped at once, and the perches
// beside it are still cleaned.
TEST_F(Cleanup, RecordsThatAreNoRegularFilesAreSkippedAndTheRestCleaned) {
  // One perch per hostile kind, each with its info.json planted as that kind, beside one ordinary
  // listener.
  for (const auto kind : hostile::ALL) {
    const std::string id = std::string("hostile-") + std::to_string(static_cast<int>(kind));
    ASSERT_TRUE(fs::create_dir_all(perch(id)).has_value());
    hostile::plant(kind, perch(id) / "info.json");
  }
  write_perch("good", PerchState::Listener, "sess");
  // The lambda is true only if the single printed line is the good perch's, so the hostile records
  // are neither printed nor allowed to block the rest of the pass.
  EXPECT_EQ(hostile::run_guarded([] {
              std::ostringstream status;
              cleanup_session("sess", status);
              return status.str() == line("good");
            }),
            "ok");
  EXPECT_FALSE(is_up("good"));
}

TEST_F(Cleanup, EachCleanedPerchPrintsOneLineInListingOrder) {
  write_perch("worker", PerchState::Working, "sess");
  write_perch("listener", PerchState::Listener, "sess");
  std::string expected;
  // The expected order is taken from the listing itself rather than assumed alphabetical.
  for (const auto& name : names(kivery::kivery_dir())) expected += line(name);
  clean("sess");
  EXPECT_EQ(status_.str(), expected);
}

TEST_F(Cleanup, FolderNameThatIsNotUtf8IsReportedWithReplacementCharacters) {
  // The name of the folder is reported, not the kiv_id in the record.
  write_text(perch("bad\xff\xfename") / "info.json", record("recorded-id", PerchState::Working, "sess"));
  clean("sess");
  EXPECT_EQ(status_.str(), line("bad\xef\xbf\xbd\xef\xbf\xbdname"));
}

TEST_F(Cleanup, LinkedPerchFolderIsUnlinkedNotEmptied) {
  const path elsewhere = tmp_.path() / "elsewhere";
  write_text(elsewhere / "info.json", record("linked", PerchState::Working, "sess"));
  // Only the link inside kivery_dir() is removed; the folder it points to and its record survive.
  std::filesystem::create_directory_symlink(elsewhere, perch("linked"));
  clean("sess");
  EXPECT_EQ(status_.str(), line("linked"));
  EXPECT_FALSE(fs::exists(perch("linked")));
  EXPECT_TRUE(fs::exists(elsewhere / "info.json"));
}

TEST_F(Cleanup, StatusLineThatCannotBeWrittenStopsTheProgram) {
  write_perch("worker", PerchState::Working, "sess");
  // With badbit set, writing the status line fails and the clean-up ends by throwing FatalStop.
  status_.setstate(std::ios::badbit);
  EXPECT_THROW(clean("sess"), platform::FatalStop);
}

// A child of this test that sleeps until it is killed. Should the clean-up miss it, an
// alarm ends it after 30 s, so waiting for it is bounded; the guard reaps it either way.
class SleepingChild {
 public:
  // fork returns 0 in the child, which arms a 30 s alarm and pauses forever. The parent keeps the
  // child's pid, or -1 if the fork failed.
  SleepingChild() : pid_(::fork()) {
    if (pid_ == 0) {
      ::alarm(30);
      for (;;) ::pause();
    }
  }
  ~SleepingChild() {
    // Kills and reaps only a child that a test did not already wait for, so no zombie outlives the
    // test.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  pid_t pid() const { return pid_; }
  // The signal that ended the child, or 0 when it exited otherwise.
  int wait() {
    int status = 0;
    // Retries only on EINTR; any other waitpid failure leaves status 0, so wait() reports 0.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

TEST_F(Cleanup, RecordedProcessIsKilled) {
  SleepingChild child;
  ASSERT_GT(child.pid(), 0);
  // The child's pid goes into the record, so a SIGKILL seen by wait() proves the clean-up
  // signalled it.
  write_perch("listener", PerchState::Listener, "sess", PidNumber{static_cast<std::uint32_t>(child.pid())});
  clean("sess");
  EXPECT_EQ(child.wait(), SIGKILL);
  EXPECT_FALSE(is_up("listener"));
  EXPECT_EQ(status_.str(), line("listener"));
}

// As a pid_t, 4294967295 becomes -1 and 0 names the caller's group; like init, self and the text
// pid, they are never signalled. Each perch is still soft-stopped and printed, giving five lines.
TEST_F(Cleanup, PidsThatMustNotBeSignalledAreSkippedAndTheRunGoesOn) {
  // init, ourselves, our process group, a pid that would turn into -1, and a dropped listener.
  const std::pair<std::string, PidValue> perches[] = {
      {"init", PidNumber{1}},    {"self", PidNumber{platform::process::current_pid()}},
      {"zero", PidNumber{0}},    {"minus-one", PidNumber{4294967295u}},
      {"busy", PidText{"BUSY"}},
  };
  for (const auto& [id, pid] : perches) write_perch(id, PerchState::Listener, "sess", pid);
  clean("sess");
  for (const auto& [id, pid] : perches) EXPECT_FALSE(is_up(id)) << id;
  const std::string printed = status_.str();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 5);
}

}  // namespace
