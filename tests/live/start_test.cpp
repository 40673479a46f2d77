#include "live/start.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "selftest/env.h"

namespace {

using live::start::relocate_log_file;
namespace fs = platform::fs;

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
