/*
 * Tests the dorvex helpers: frame_message puts a banner line naming the sender before a message
 * body, and Dorvex::new_ looks for dorvex.exe in the bin folder of the home that QEP_HOME names.
 * The DorvexHome fixture points QEP_HOME at a fresh temporary home for each test, with an EnvGuard
 * held over the variable. A last test runs the library's own not-found check twice, once with
 * QEP_HOME set and once unset, and checks that it leaves the variable and the temp folder as they
 * were.
 */
#include "common/dorvex.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "selftest/env.h"

namespace {

using namespace common::dorvex;
namespace fs = platform::fs;

// An empty sender leaves two spaces inside the banner, an empty body leaves only the banner and
// its newline, and a body's own newlines are kept byte for byte.
TEST(FrameMessage, IsTheBannerLineThenTheBodyUnchanged) {
  const struct {
    const char* from;
    const char* body;
    const char* want;
  } cases[] = {
      {"alice", "hello world", "--- [INCOMING] message from alice ---\nhello world"},
      {"", "hi", "--- [INCOMING] message from  ---\nhi"},
      {"bob", "", "--- [INCOMING] message from bob ---\n"},
      {"bob", "line 1\nline 2\n", "--- [INCOMING] message from bob ---\nline 1\nline 2\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_message(c.from, c.body), c.want) << c.from << "|" << c.body;
  // The banner for alice is 37 bytes; its newline and the 11 bytes of "hello world" make 49.
  EXPECT_EQ(frame_message("alice", "hello world").size(), 49u);
}

// Each test points QEP_HOME at a home of its own.
class DorvexHome : public ::testing::Test {
 protected:
  // home_ is not created here, so each test starts from a home that does not exist yet.
  void SetUp() override { ASSERT_TRUE(platform::env::set("QEP_HOME", home_.string()).has_value()); }
  path exe() const { return home_ / "bin" / "dorvex.exe"; }
  // Members initialise in declaration order, so tmp_ must stand before home_, which is built from
  // tmp_.path().
  selftest::EnvGuard guard_{"QEP_HOME"};
  selftest::TempDir tmp_;
  const path home_ = tmp_.path() / "home";
};

// new_ fails with no_such_file_or_directory and a text that names the full path it looked at. It
// still creates home/bin while looking.
TEST_F(DorvexHome, MissingExecutableIsNotFoundAndNamesItsPath) {
  auto found = Dorvex::new_();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(found.error().text, "dorvex.exe not found at " + exe().string());
  EXPECT_TRUE(fs::is_directory(home_ / "bin"));  // created on the way
  EXPECT_FALSE(fs::exists(exe()));
}

// Only existence at the path is checked: an empty file and then a directory of that name are both
// accepted.
TEST_F(DorvexHome, AnythingAtThePathCounts) {
  ASSERT_TRUE(fs::create_dir_all(home_ / "bin").has_value());
  ASSERT_TRUE(fs::write_file(exe(), "").has_value());
  EXPECT_EQ(Dorvex::new_().value().exe(), exe());

  ASSERT_TRUE(fs::remove_file(exe()).has_value());
  ASSERT_TRUE(fs::create_dir(exe()).has_value());
  EXPECT_EQ(Dorvex::new_().value().exe(), exe());
}

// A symlink whose target does not exist is refused, so the existence check follows the link.
TEST_F(DorvexHome, DanglingLinkIsNotFound) {
  ASSERT_TRUE(fs::create_dir_all(home_ / "bin").has_value());
  ASSERT_EQ(::symlink((home_ / "gone").c_str(), exe().c_str()), 0);
  ASSERT_FALSE(Dorvex::new_().has_value());
}

// The not-found check points QEP_HOME at a home of its own; afterwards the variable must
// be as it was (set or unset) and that home gone.
TEST(DorvexCheck, NotFoundCheckRestoresQepHomeAndRemovesItsHome) {
  selftest::EnvGuard guard{"QEP_HOME"};
  // The folder the library's check is expected to use as its home, made unique by the process id.
  const path check_home =
      fs::temp_dir() / ("qep-dorvex-test-" + std::to_string(platform::process::current_pid()));
  for (std::optional<std::string> before :
       {std::optional<std::string>("/earlier/home"), std::optional<std::string>()}) {
    ASSERT_TRUE(
        (before ? platform::env::set("QEP_HOME", *before) : platform::env::remove("QEP_HOME")).has_value());
    // Runs the library's own test body in this process, under whichever QEP_HOME value this pass
    // set.
    common::dorvex::tests::new_returns_notfound_when_dorvex_missing.body();
    EXPECT_EQ(platform::env::get("QEP_HOME"), before);
    EXPECT_FALSE(fs::exists(check_home));
  }
}

}  // namespace
