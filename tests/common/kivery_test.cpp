/*
 * Tests for the home-folder helpers: how qep_home falls back from QEP_HOME to LOCALAPPDATA and
 * then USERPROFILE, the fatal stops raised when a folder cannot be made, and the permission bits
 * of created folders. They also cover perch file paths and the marker, read_pid's parsing, and
 * session ids. Fixture tests set environment variables through asserting helpers, while an
 * EnvGuard restores the four home variables and a TempDir gives each test a scratch folder. Fatal
 * paths are checked by catching platform::FatalStop and matching only the start of its message,
 * because the rest carries the underlying error text.
 */
#include "common/kivery.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../support/hostile_files.h"
#include "common/delivery.h"
#include "common/spool.h"
#include "platform/env.h"
#include "platform/fatal.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace {

using namespace common::kivery;
namespace fs = platform::fs;

// Each test owns the home variables and a scratch folder.
class Kivery : public ::testing::Test {
 protected:
  void home(const path& p) { ASSERT_TRUE(platform::env::set("QEP_HOME", p.string()).has_value()); }
  static void unset(const char* name) { ASSERT_TRUE(platform::env::remove(name).has_value()); }
  static void set(const char* name, const std::string& v) {
    ASSERT_TRUE(platform::env::set(name, v).has_value());
  }
  // Runs f and returns the FatalStop's message, or "no stop" when f returns normally, so a missing
  // stop fails the prefix check instead of escaping the test; other exception types still
  // propagate.
  static std::string fatal_text(auto&& f) {
    try {
      f();
    } catch (const platform::FatalStop& stop) {
      return stop.what();
    }
    return "no stop";
  }
  // Lists every variable the fallback reads, so whatever a test sets or removes is restored
  // afterwards and cannot leak into other tests.
  selftest::EnvGuard guard_{"QEP_HOME", "LOCALAPPDATA", "USERPROFILE", "HOME"};
  selftest::TempDir tmp_;
};

TEST_F(Kivery, HomeFallsThroughQepHomeLocalAppDataUserProfile) {
  home(tmp_.path() / "q");
  EXPECT_EQ(qep_home(), tmp_.path() / "q");

  set("QEP_HOME", "");
  set("LOCALAPPDATA", (tmp_.path() / "local").string());
  EXPECT_EQ(qep_home(), tmp_.path() / "local" / "qep");

  unset("QEP_HOME");
  set("LOCALAPPDATA", "");
  set("USERPROFILE", (tmp_.path() / "user").string());
  // With QEP_HOME removed and LOCALAPPDATA empty, USERPROFILE gives <user>/AppData/Local/qep, and
  // the call also creates that folder.
  EXPECT_EQ(qep_home(), tmp_.path() / "user" / "AppData" / "Local" / "qep");
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "user" / "AppData" / "Local" / "qep"));

  unset("LOCALAPPDATA");
  unset("USERPROFILE");
  set("HOME", tmp_.path().string());  // never consulted
  // With neither Windows variable set, a set HOME does not help: qep_home stops fatally with this
  // prefix.
  EXPECT_TRUE(
      fatal_text([] { qep_home(); }).starts_with("LOCALAPPDATA or USERPROFILE must be set on Windows: "));
}

// A home that is a plain file is returned unchanged, but every helper that needs a folder beneath
// it stops fatally; a home below that file fails inside qep_home itself.
TEST_F(Kivery, HomeThatIsAFileIsReturnedAndSubdirectoriesStop) {
  const path file = tmp_.path() / "plain";
  ASSERT_TRUE(fs::write_file(file, "x").has_value());
  home(file);
  EXPECT_EQ(qep_home(), file);
  EXPECT_TRUE(fatal_text([] { kivery_dir(); }).starts_with("Failed to create kivery directory: "));
  EXPECT_TRUE(fatal_text([] { bin_dir(); }).starts_with("Failed to create bin dir: "));
  EXPECT_TRUE(fatal_text([] { pulses_dir(); }).starts_with("Failed to create pulse directory: "));
  home(file / "below");
  EXPECT_TRUE(fatal_text([] { qep_home(); }).starts_with("Failed to create QEP_HOME directory: "));
}

// Every missing level from <tmp>/a down to kivery is created with mode 0700, checked with stat
// masked to the permission bits.
TEST_F(Kivery, CreatedDirectoriesArePrivateAndExistingOnesKeepTheirMode) {
  home(tmp_.path() / "a" / "b");
  const path kivery = kivery_dir();
  for (const path& p : {tmp_.path() / "a", tmp_.path() / "a" / "b", kivery}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // After the folder's mode is widened to 0755, calling kivery_dir again leaves it at 0755, so the
  // helper never resets the mode of a folder that already exists.
  ASSERT_EQ(::chmod(kivery.c_str(), 0755), 0);
  (void)kivery_dir();
  struct stat st {};
  ASSERT_EQ(::stat(kivery.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Kivery, PerchFilesCreateNoPerchFolder) {
  home(tmp_.path());
  // ready_file and info_file only form paths under kivery/<id>; neither creates the perch folder.
  EXPECT_EQ(ready_file("p1"), tmp_.path() / "kivery" / "p1" / "ready");
  EXPECT_EQ(info_file("p1"), tmp_.path() / "kivery" / "p1" / "info.json");
  EXPECT_FALSE(fs::exists(tmp_.path() / "kivery" / "p1"));

  touch_has_messages("p1");  // no folder: nothing happens
  EXPECT_FALSE(fs::exists(tmp_.path() / "kivery" / "p1"));

  // Once the folder exists, touching the marker truncates the old contents "old" to an empty file.
  ASSERT_TRUE(fs::create_dir(tmp_.path() / "kivery" / "p1").has_value());
  ASSERT_TRUE(fs::write_file(tmp_.path() / "kivery" / "p1" / ".has-messages", "old").has_value());
  touch_has_messages("p1");
  EXPECT_EQ(fs::read_text(tmp_.path() / "kivery" / "p1" / ".has-messages").value(), "");

  ASSERT_TRUE(fs::write_file(tmp_.path() / "kivery" / ".session-cache", "c").has_value());
  clear_session_cache();
  EXPECT_FALSE(fs::exists(tmp_.path() / "kivery" / ".session-cache"));
  clear_session_cache();  // missing: ignored
}

TEST_F(Kivery, ReadPidOnlyForNumericPids) {
  // Each record has pid spliced between head and tail. The not-utf8 case drops the tail's closing
  // two characters and puts an invalid byte inside the last string value before closing it again.
  const std::string head = R"({"kiv_id":"a","started":"s","mode":"m","pid":)";
  const std::string tail = R"(,"session_id":"x","state":"live"})";
  const struct {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"number", head + "42" + tail, 42},
      {"busy", head + "\"BUSY\"" + tail, std::nullopt},
      {"missing", std::nullopt, std::nullopt},
      {"empty-object", "{}", std::nullopt},
      {"not-utf8", head + "42" + tail.substr(0, tail.size() - 2) + "\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    const path dir = tmp_.path() / c.name;
    ASSERT_TRUE(fs::create_dir(dir).has_value());
    if (c.content) {
      ASSERT_TRUE(fs::write_file(dir / "info.json", *c.content).has_value());
    }
    // Only a numeric pid in a parsable info.json yields a value: a "BUSY" string, a missing file,
    // an object without fields and invalid UTF-8 each give nullopt.
    EXPECT_EQ(read_pid(dir), c.pid) << c.name;
  }
}

TEST_F(Kivery, ReadPidAnswersAtOnceForWhatIsNoRecordFile) {
  home(tmp_.path());
  const path dir = tmp_.path() / "p1";
  ASSERT_TRUE(fs::create_dir(dir).has_value());
  for (const auto kind : hostile::ALL) {
    hostile::plant(kind, dir / "info.json");
    // Each planted thing that is not a regular record file must make read_pid return nullopt
    // promptly, which run_guarded reports as "ok".
    EXPECT_EQ(hostile::run_guarded([&] { return !read_pid(dir).has_value(); }), "ok") << hostile::name(kind);
  }
}

// A FIFO where the marker goes holds up neither the marker nor the stores that set it:
// their rows stay stored and the store reports success.
TEST_F(Kivery, AFifoMarkerHoldsNothingUp) {
  home(tmp_.path());
  const path perch = kivery_dir() / "p1";
  ASSERT_TRUE(fs::create_dir(perch).has_value());
  hostile::plant(hostile::Kind::fifo, perch / ".has-messages");
  EXPECT_EQ(hostile::run_guarded([] {
              touch_has_messages("p1");
              const bool stored =
                  common::spool::spool_message("p1", "alice", "one", kivery_dir()).has_value();
              common::delivery::deliver_to_perch("p1", "bob", "two");
              return stored;
            }),
            "ok");
  // Both rows count, the spooled one and the delivered one, so the total is 2; value_or(-1) turns
  // a failed count into a visible mismatch.
  EXPECT_EQ(common::spool::pending_count("p1", kivery_dir()).value_or(-1), 2);
  EXPECT_EQ(fs::metadata(perch / ".has-messages")->kind, fs::Kind::other) << "the FIFO is left as it is";
}

// A link planted where the marker goes is not written through: the file it points at,
// outside the home, keeps its bytes, and the store that sets the marker still succeeds.
TEST_F(Kivery, AMarkerLinkIsNeverFollowed) {
  home(tmp_.path() / "home");
  const path perch = kivery_dir() / "p1";
  ASSERT_TRUE(fs::create_dir(perch).has_value());
  const path outside = tmp_.path() / "precious";
  ASSERT_TRUE(fs::write_file(outside, "kept").has_value());
  // create_symlink throws on failure, so the test cannot go on without the link in place.
  std::filesystem::create_symlink(outside, perch / ".has-messages");
  touch_has_messages("p1");
  EXPECT_TRUE(common::spool::spool_message("p1", "alice", "one", kivery_dir()).has_value());
  EXPECT_EQ(fs::read_bytes(outside).value_or("<unreadable>"), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(perch / ".has-messages")) << "the link is left as it is";
}

TEST(SessionId, NanosecondsSince1970AndPid) {
  using namespace std::chrono;
  const auto at = sys_days{2026y / January / 1} + 500ms;
  // The id is the instant's nanoseconds since the epoch, then a dash and the pid; the added 500 ms
  // shows up as 500000000 in the last nine digits of the number.
  EXPECT_EQ(generate_session_id(time_point_cast<system_clock::duration>(at), 4242),
            "1767225600500000000-4242");
  const auto before = system_clock::time_point{} - 1s;
  // An instant before the epoch has no non-negative nanosecond count, and it stops fatally.
  EXPECT_THROW(generate_session_id(before, 1), platform::FatalStop);
  // The overload without arguments uses the current time and this process's pid.
  EXPECT_TRUE(generate_session_id().ends_with("-" + std::to_string(::getpid())));
}

}  // namespace
