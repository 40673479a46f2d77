// Environment locks, saved variables, temporary directories and failure stops.
#include "selftest/env.h"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/run_helper.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "selftest/check.h"
#include "selftest/runner.h"

using selftest::CheckDescriptor;
using selftest::HomeUse;
using selftest_testing::run;

namespace {

// Variables of a pretend module; nothing else in the program uses them.
constexpr const char* VAR_A = "KIV_SELFTEST_TEST_A";
constexpr const char* VAR_B = "KIV_SELFTEST_TEST_B";

// An absent value removes the variable and a present one sets it. ASSERT_TRUE in a void helper
// returns only from the helper, so the calling test carries on after a failure here.
void set(const char* name, std::optional<std::string> value) {
  auto done = value ? platform::env::set(name, *value) : platform::env::remove(name);
  ASSERT_TRUE(done.has_value()) << name;
}

// --- a failing environment check, then the next one of the same module -----------------

selftest::EnvLock ENV_LOCK;
// Filled in by the failing check so that the next check can see that its temporary directory was
// removed. It is empty until that check has run.
std::filesystem::path failed_tmp;

}  // namespace

namespace pretend::tests {

// The lock, the saved variables and the temporary directory are all in scope when the check fails,
// so the failure unwinds through every one of them.
KIV_CHECK(a_fails_holding_the_lock) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::EnvGuard guard{VAR_A, VAR_B};
  selftest::TempDir tmp;
  // The path is recorded before the failure, since the directory itself is gone once the check has
  // ended.
  failed_tmp = tmp.path();
  selftest::require_ok(platform::fs::write_file(tmp.path() / "left-behind", "x"), "write");
  selftest::require_ok(platform::env::set(VAR_A, tmp.path().string()), "set A");
  selftest::require_ok(platform::env::set(VAR_B, "changed"), "set B");
  selftest::fail("fails on purpose");
}

// This check only passes if the previous one in the run failed while holding the lock, which is
// why the test runs them on one thread, in table order.
KIV_CHECK(b_takes_the_lock_over) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::require(hold.took_over_poisoned(), "the lock should have been poisoned");
  // "before" is the value the test gave A before the run; B was absent then, so it must be absent
  // again.
  selftest::require_eq(platform::env::get(VAR_A), std::optional<std::string>("before"), "A restored");
  selftest::require_eq(platform::env::get(VAR_B), std::optional<std::string>(), "B restored");
  // Requiring the path to be non-empty rules out a pass when the failing check never ran at all.
  selftest::require(!failed_tmp.empty() && !platform::fs::exists(failed_tmp), "temporary directory removed");
}

// Taking over a poisoned lock clears the poison, so a check that follows a passing one finds the
// lock clean.
KIV_CHECK(c_finds_the_lock_clean) {
  selftest::EnvLockHold hold(ENV_LOCK);
  selftest::require(!hold.took_over_poisoned(), "a passing check leaves the lock clean");
}

}  // namespace pretend::tests

namespace {

TEST(EnvLock, ACheckAfterAFailedOneTakesTheLockOverWithTheEnvironmentRestored) {
  set(VAR_A, "before");
  set(VAR_B, std::nullopt);
  const std::array table{
      CheckDescriptor{"pretend::tests::a_fails_holding_the_lock", &pretend::tests::a_fails_holding_the_lock},
      CheckDescriptor{"pretend::tests::b_takes_the_lock_over", &pretend::tests::b_takes_the_lock_over},
      CheckDescriptor{"pretend::tests::c_finds_the_lock_clean", &pretend::tests::c_finds_the_lock_clean},
  };
  // A single thread keeps the three checks in table order, which the second and third checks
  // depend on.
  const auto r = run(table, {"--test-threads", "1"});
  // Status 1 comes from the first check's planned failure; the other two must still report ok.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("test pretend::tests::a_fails_holding_the_lock ... FAILED\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("test pretend::tests::b_takes_the_lock_over ... ok\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("test pretend::tests::c_finds_the_lock_clean ... ok\n"), std::string::npos) << r.out;
  // After the whole run the variables are as the test set them, not as the failing check left
  // them.
  EXPECT_EQ(platform::env::get(VAR_A), "before");
  EXPECT_EQ(platform::env::get(VAR_B), std::nullopt);
  set(VAR_A, std::nullopt);
}

TEST(EnvLock, OnlyAFailureWhileHeldPoisonsIt) {
  selftest::EnvLock lock;
  { selftest::EnvLockHold hold(lock); }
  EXPECT_FALSE(lock.poisoned);
  try {
    // Here the exception is thrown while the hold exists, so its end counts as a failure and
    // poisons the lock.
    selftest::EnvLockHold hold(lock);
    throw std::runtime_error("stop");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned);
  {
    selftest::EnvLockHold hold(lock);
    // The next hold reports the takeover and clears the flag at once, while it is still held.
    EXPECT_TRUE(hold.took_over_poisoned());
    EXPECT_FALSE(lock.poisoned);
  }
  // An exception already in flight when the hold is taken is not this hold's failure.
  struct TakesTheLockWhileUnwinding {
    selftest::EnvLock& lock;
    // This hold is made and dropped during the unwinding of an exception thrown before it existed;
    // the lock must stay both unpoisoned and unlocked.
    ~TakesTheLockWhileUnwinding() { selftest::EnvLockHold hold(lock); }
  };
  try {
    TakesTheLockWhileUnwinding t{lock};
    throw std::runtime_error("stop");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.poisoned);
  // try_lock succeeding shows that every hold above released the mutex.
  EXPECT_TRUE(lock.mutex.try_lock());
  lock.mutex.unlock();
}

// --- saved variables ----------------------------------------------------------------------

TEST(EnvGuard, RestoresEveryVariableAfterAFailure) {
  // Four starting states: a set value, an absent variable, an empty value, and bytes that are not
  // valid text.
  constexpr const char* SET = "KIV_SELFTEST_TEST_SET";
  constexpr const char* UNSET = "KIV_SELFTEST_TEST_UNSET";
  constexpr const char* EMPTY = "KIV_SELFTEST_TEST_EMPTY";
  constexpr const char* NOT_TEXT = "KIV_SELFTEST_TEST_NOT_TEXT";
  set(SET, "x");
  set(UNSET, std::nullopt);
  set(EMPTY, "");
  set(NOT_TEXT, "\xff\xfe");
  try {
    // The guard saves all four values before they are changed below, and puts them back as the
    // failure unwinds through it.
    selftest::EnvGuard guard{SET, UNSET, EMPTY, NOT_TEXT};
    set(SET, std::nullopt);
    set(UNSET, "y");
    set(EMPTY, "z");
    set(NOT_TEXT, "text now");
    selftest::fail("stop");
  } catch (const selftest::CheckFailure&) {
  }
  EXPECT_EQ(platform::env::get(SET), "x");
  EXPECT_EQ(platform::env::get(UNSET), std::nullopt);
  // An empty value comes back empty rather than absent.
  EXPECT_EQ(platform::env::get(EMPTY), "");
  // A value that could not be read as text was saved as absent, so it comes back absent.
  EXPECT_EQ(platform::env::get(NOT_TEXT), std::nullopt);
  // Every restoration succeeded, so no failure is waiting to be reported against the check after
  // it has ended.
  EXPECT_EQ(selftest::take_late_failure(), std::nullopt);
  // Only these two still exist; UNSET and NOT_TEXT are already absent.
  for (const char* name : {SET, EMPTY}) set(name, std::nullopt);
}

}  // namespace

namespace restore::tests {
// "=" cannot stand in a variable's name, so putting this one back fails.
KIV_CHECK(passes_but_cannot_restore) { selftest::EnvGuard guard{"KIV=BAD"}; }
KIV_CHECK(fails_and_cannot_restore) {
  selftest::EnvGuard guard{"KIV=BAD"};
  // The report must show this failure first, and then the failure to restore.
  selftest::fail("first failure");
}
}  // namespace restore::tests

namespace {

TEST(EnvGuard, AVariableThatCannotBeRestoredFailsTheCheck) {
  const std::array table{
      CheckDescriptor{"restore::tests::fails_and_cannot_restore", &restore::tests::fails_and_cannot_restore},
      CheckDescriptor{"restore::tests::passes_but_cannot_restore",
                      &restore::tests::passes_but_cannot_restore},
  };
  // The table is in byte order, so fails_and_cannot_restore comes before
  // passes_but_cannot_restore.
  const auto r = run(table, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("---- restore::tests::passes_but_cannot_restore ----\nfailed to restore KIV=BAD: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find(
          "---- restore::tests::fails_and_cannot_restore ----\nfirst failure\nfailed to restore KIV=BAD: "),
      std::string::npos)
      << r.out;
  // The check whose body passed is counted as failed as well, because restoring its variable
  // failed.
  EXPECT_NE(r.out.find("0 passed; 2 failed;"), std::string::npos) << r.out;
}

// --- temporary directories ----------------------------------------------------------------

TEST(TempDir, IsAFreshPrivateDirectoryNamedDotTmpAndSixLettersOrDigits) {
  selftest::TempDir tmp;
  const std::string name = tmp.path().filename().string();
  // ".tmp" followed by six characters gives 10.
  ASSERT_EQ(name.size(), 10u) << name;
  EXPECT_TRUE(name.starts_with(".tmp")) << name;
  // The cast to unsigned char keeps isalnum away from negative values, which it does not accept.
  for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  EXPECT_EQ(tmp.path().parent_path(), platform::fs::temp_dir());
  EXPECT_TRUE(platform::fs::is_directory(tmp.path()));
  // Exactly owner_all: no permission bits for group or others.
  EXPECT_EQ(std::filesystem::status(tmp.path()).permissions(), std::filesystem::perms::owner_all);
  selftest::TempDir other;
  // A second directory made straight after the first gets a name of its own.
  EXPECT_NE(other.path(), tmp.path());
}

TEST(TempDir, IsGoneWithItsContentsAfterAFailure) {
  std::filesystem::path kept;
  try {
    selftest::TempDir tmp;
    kept = tmp.path();
    ASSERT_TRUE(platform::fs::create_dir_all(tmp.path() / "a" / "b").has_value());
    ASSERT_TRUE(platform::fs::write_file(tmp.path() / "a" / "b" / "f", "data").has_value());
    selftest::fail("stop");
  } catch (const selftest::CheckFailure&) {
  }
  // A non-empty path shows the directory was created before the failure, so the check below is not
  // passing for nothing.
  ASSERT_FALSE(kept.empty());
  EXPECT_FALSE(platform::fs::exists(kept));
}

// Entries that something else removes meanwhile (as a closing database removes its
// journal) do not stop the removal part way: the folder is gone all the same.
TEST(TempDir, IsGoneWhenItsEntriesVanishWhileItIsRemoved) {
  // 20 folders of 300 files each; one run seldom hits the race, so the outcome is counted over all
  // trials.
  constexpr int TRIALS = 20, FILES = 300;
  int left = 0;
  for (int trial = 0; trial < TRIALS; ++trial) {
    auto tmp = std::make_unique<selftest::TempDir>();
    const auto path = tmp->path();
    for (int i = 0; i < FILES; ++i)
      ASSERT_TRUE(platform::fs::write_file(path / ("f" + std::to_string(i)), "x").has_value());
    // This thread deletes the files from the last one back while the TempDir's destructor is
    // removing them from the same folder.
    std::thread other([&path] {
      for (int i = FILES - 1; i >= 0; --i) (void)platform::fs::remove_file(path / ("f" + std::to_string(i)));
    });
    // reset runs the destructor at this point, racing the other thread.
    tmp.reset();
    other.join();
    left += platform::fs::exists(path) ? 1 : 0;
    (void)platform::fs::remove_all(path);
  }
  EXPECT_EQ(left, 0) << "of " << TRIALS << " folders";
}

// A folder of a name the check chose is removed with its contents when the object goes.
TEST(OwnedFolder, IsGoneWithItsContentsWhenItGoes) {
  selftest::TempDir tmp;
  const auto path = tmp.path() / "named";
  {
    // The folder does not exist yet; create_dir_all below makes it, and the folder goes when owned
    // leaves scope all the same.
    const selftest::OwnedFolder owned(path);
    EXPECT_EQ(owned.path(), path);
    ASSERT_TRUE(platform::fs::create_dir_all(path / "a").has_value());
    ASSERT_TRUE(platform::fs::write_file(path / "a" / "f", "data").has_value());
  }
  EXPECT_FALSE(platform::fs::exists(path));
}

TEST(TempDir, FailsTheCheckWhereItCannotBeCreated) {
  // The guard puts TMPDIR back when the test ends, however it ends.
  selftest::EnvGuard guard{"TMPDIR"};
  ASSERT_TRUE(platform::env::set("TMPDIR", "/nonexistent/kiv-selftest-test").has_value());
  // __LINE__ + 2 is the line where TempDir is constructed, which is where the failure must point.
  const unsigned line = __LINE__ + 2;
  try {
    selftest::TempDir tmp;
    // Only reached if creating the directory unexpectedly worked.
    FAIL() << "created " << tmp.path();
  } catch (const selftest::CheckFailure& f) {
    EXPECT_EQ(
        std::string(f.what()),
        "failed to create temporary directory in /nonexistent/kiv-selftest-test: No such file or directory");
    // where() gives the place in the code that constructed the TempDir, not a place inside TempDir
    // itself.
    EXPECT_EQ(f.where().line(), line);
  }
}

// --- failure stops ------------------------------------------------------------------------

std::string failure_of(void (*body)()) {
  // Returns the failure's message, or "<no failure>" when the body returns normally.
  try {
    body();
  } catch (const selftest::CheckFailure& f) {
    return f.what();
  }
  return "<no failure>";
}

struct Refusal {};
// require_ok shows an error through debug_text, as the "parse: refused" case below expects.
std::string debug_text(const Refusal&) { return "refused"; }

TEST(FailureStops, ShowTheMessageAndBothValues) {
  // Texts are shown quoted, with quotes and line ends escaped; optionals are shown as Some(...) or
  // None. Without a message only the left and right lines remain.
  const struct {
    void (*body)();
    std::string message;
  } cases[] = {
      {[] { selftest::require_eq(std::string("a\"b\n"), std::string("c"), "texts differ"); },
       "texts differ\n  left: \"a\\\"b\\n\"\n right: \"c\""},
      {[] { selftest::require_eq(std::optional<int>(3), std::nullopt); }, "  left: Some(3)\n right: None"},
      {[] { selftest::require_eq(true, false, "flag"); }, "flag\n  left: true\n right: false"},
      {[] { selftest::require(false, "plain requirement"); }, "plain requirement"},
      {[] { (void)selftest::require_ok(std::expected<int, Refusal>(std::unexpected(Refusal{})), "parse"); },
       "parse: refused"},
      {[] {
         // An error_code is shown through its own message, here "Permission denied", after the
         // label.
         selftest::require_ok(std::expected<void, std::error_code>(
                                  std::unexpected(std::make_error_code(std::errc::permission_denied))),
                              "set QEP_HOME");
       },
       "set QEP_HOME: Permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.body), c.message);
  // When the result holds a value, require_ok returns that value.
  EXPECT_EQ(selftest::require_ok(std::expected<int, Refusal>(5), "parse"), 5);
}

TEST(FailureStops, CarryTheLineOfTheRequirement) {
  // __LINE__ + 2 is the line of the require call, so the failure must carry its caller's line, not
  // one inside require.
  const unsigned line = __LINE__ + 2;
  try {
    selftest::require(false, "here");
  } catch (const selftest::CheckFailure& f) {
    EXPECT_EQ(f.where().line(), line);
    // The file is compared as the path relative to the source root, not as an absolute path.
    EXPECT_EQ(std::string(f.where().file_name()), "tests/selftest/env_test.cpp");
  }
}

}  // namespace
