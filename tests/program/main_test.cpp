// The program's entry over the real table: options reach the runner, and the run's
// scratch home leaves the environment as it found it.
#include "main.h"

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace {

struct ProgramRun {
  int status;
  std::string out;
  std::string err;
};

ProgramRun run_program(std::vector<std::string> args) {
  args.insert(args.begin(), "kiv-selftest");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = kiv_selftest::run_checks(static_cast<int>(args.size()), argv.data());
  std::string out = testing::internal::GetCapturedStdout();
  return {status, std::move(out), testing::internal::GetCapturedStderr()};
}

TEST(Program, ListNamesEveryCheck) {
  const auto r = run_program({"--list"});
  EXPECT_EQ(r.status, 0);
  std::string expected;
  for (const auto& d : kiv_selftest::checks()) expected += std::string(d.name) + ": test\n";
  const auto n = kiv_selftest::checks().size();
  expected += std::to_string(n) + (n == 1 ? " test\n" : " tests\n");
  EXPECT_EQ(r.out, expected);
}

TEST(Program, ExactRunsOneCheck) {
  const std::string name(kiv_selftest::checks().front().name);
  const auto r = run_program({"--exact", name});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("running 1 test\ntest " + name + " ... ok\n")) << r.out;
  EXPECT_NE(r.out.find("test result: ok. 1 passed; 0 failed;"), std::string::npos) << r.out;
}

TEST(Program, AnUnknownOptionExitsTwo) {
  const auto r = run_program({"--no-such-option"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: Unrecognized option: '--no-such-option'")) << r.err;
}

// What the checks write (the clean-up status lines) is kept out of a passing run's report.
TEST(Program, APassingRunPrintsOnlyItsReport) {
  const auto r = run_program({"kiv::cleanup"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  const std::string name =
      "kiv::cleanup::tests::cleanup_still_removes_working_perch_with_matching_session_id";
  EXPECT_NE(r.out.find("test " + name + " ... ok\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("CLEANED"), std::string::npos) << r.out;
}

// No usable temporary directory: the run cannot start, which is not an option error, and
// the error names the folder. Help, the listing and wrong options need no such folder.
TEST(Program, ARunThatCannotStartExitsWithTheStatusOfAFatalStop) {
  selftest::EnvGuard guard{"TMPDIR", "LOCALAPPDATA", "USERPROFILE"};
  for (const char* name : {"LOCALAPPDATA", "USERPROFILE"})
    ASSERT_TRUE(platform::env::remove(name).has_value());
  ASSERT_TRUE(platform::env::set("TMPDIR", "/nonexistent/kiv-selftest-test").has_value());
  const auto r = run_program({});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: no scratch home for the run: failed to create temporary directory in "
            "/nonexistent/kiv-selftest-test: No such file or directory\n");
  EXPECT_EQ(run_program({"--list"}).status, 0);
  EXPECT_TRUE(run_program({"--help"}).out.starts_with("Usage: kiv-selftest")) << "help needs no folder";
  EXPECT_EQ(run_program({"--bogus"}).status, 2);
}

// The listener checks use the home only to bind and to drop: while the long one waits, a
// check that points the home elsewhere can take it (and the perch is still bound then,
// since its drop needs the home back).
TEST(Program, TheListenerCheckLeavesTheHomeFreeWhileItWaits) {
  const std::string name = "common::listener::tests::blocking_until_respects_long_deadline_capped_by_timeout";
  selftest::EnvGuard guard{"QEP_HOME"};
  selftest::TempDir home;
  ASSERT_TRUE(platform::env::set("QEP_HOME", home.path().string()).has_value());
  const auto kivery = home.path() / "kivery";
  auto bound_rows = [&]() -> std::int64_t {
    if (!platform::fs::exists(kivery / ".registry")) return 0;
    auto db = common::registry::open_registry(kivery);
    if (!db) return 0;
    auto count = db->prepare("SELECT count(*) FROM agents WHERE id LIKE 'test-deadline-long-%'");
    if (!count || !count->step().value_or(false)) return 0;
    return count->column_int64(0).value_or(0);
  };

  // One run of the check; whether the perch was bound while the home was held exclusively.
  // The row is watched for, then the home taken: were the wait over by then (a test thread
  // kept off the processor for the whole of it), the row would be gone, so a miss is tried
  // again. Were the home held for the whole check, every attempt would miss.
  auto bound_while_home_held = [&] {
    int status = -1;
    std::ostringstream out, err;
    std::thread run([&] {
      status = selftest::run_tests(kiv_selftest::checks(), {"--exact", name}, out, err);
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bound_rows() == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::int64_t rows = 0;
    {
      selftest::HomeHold changing_the_home(selftest::HomeUse::exclusive);
      rows = bound_rows();
    }
    run.join();
    EXPECT_EQ(status, 0) << out.str();
    EXPECT_EQ(bound_rows(), 0);
    return rows == 1;
  };
  // A runner that held the home for the whole check misses every time, so attempts cost
  // nothing in what the test shows; on a loaded machine a single one may miss.
  bool seen = false;
  for (int attempt = 0; attempt < 10 && !seen; ++attempt) seen = bound_while_home_held();
  EXPECT_TRUE(seen) << "the home could not be taken while the check was bound";
}

// The scratch LOCALAPPDATA exists only for the run; a home the user set stays as it is.
TEST(Program, LeavesTheHomeVariablesAsItFoundThem) {
  selftest::EnvGuard guard{"LOCALAPPDATA", "USERPROFILE"};
  using Value = std::optional<std::string>;
  const struct {
    Value localappdata, userprofile;
  } cases[] = {{std::nullopt, std::nullopt},
               {std::nullopt, ""},
               {"", std::nullopt},
               {"/home/someone/local", std::nullopt}};
  for (const auto& c : cases) {
    for (const auto& [name, value] :
         {std::pair{"LOCALAPPDATA", c.localappdata}, std::pair{"USERPROFILE", c.userprofile}})
      ASSERT_TRUE((value ? platform::env::set(name, *value) : platform::env::remove(name)).has_value());
    // The scratch home is made whatever is selected: one check is enough.
    EXPECT_EQ(run_program({"--exact", std::string(kiv_selftest::checks().front().name)}).status, 0);
    EXPECT_EQ(platform::env::get("LOCALAPPDATA"), c.localappdata);
    EXPECT_EQ(platform::env::get("USERPROFILE"), c.userprofile);
  }
}

}  // namespace
