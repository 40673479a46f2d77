#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/clock.h"
#include "platform/env.h"
#include "selftest/env.h"

namespace {

namespace fs = platform::fs;
using std::filesystem::perms;

perms mode_of(const fs::Path& p) { return std::filesystem::status(p).permissions() & perms::mask; }

TEST(CreateDirAll, NewDirectoriesArePrivateAndExistingOnesKeepTheirMode) {
  selftest::TempDir tmp;
  const auto shared = tmp.path() / "shared";
  ASSERT_TRUE(fs::create_dir(shared, 0755).has_value());
  std::filesystem::permissions(shared, perms::owner_all | perms::group_read | perms::group_exec |
                                           perms::others_read | perms::others_exec);
  const auto deep = shared / "a" / "b" / "c";
  ASSERT_TRUE(fs::create_dir_all(deep).has_value());
  for (const auto& p : {shared / "a", shared / "a" / "b", deep}) EXPECT_EQ(mode_of(p), perms::owner_all) << p;
  EXPECT_EQ(mode_of(shared), perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                 perms::others_exec);
  // Again: nothing to do, and still no change of mode.
  std::filesystem::permissions(deep, perms::owner_read | perms::owner_exec | perms::owner_write | perms::group_read);
  EXPECT_TRUE(fs::create_dir_all(deep).has_value());
  EXPECT_EQ(mode_of(deep), perms::owner_all | perms::group_read);
}

TEST(CreateDirAll, AFileInTheWayIsAnError) {
  selftest::TempDir tmp;
  ASSERT_TRUE(fs::write_file(tmp.path() / "f", "x").has_value());
  EXPECT_FALSE(fs::create_dir_all(tmp.path() / "f").has_value());
  EXPECT_FALSE(fs::create_dir_all(tmp.path() / "f" / "sub").has_value());
  EXPECT_FALSE(fs::create_dir(tmp.path() / "f").has_value());
}

TEST(ReadText, RefusesBytesThatAreNotUtf8) {
  selftest::TempDir tmp;
  const struct {
    std::string bytes;
    bool text;
  } cases[] = {
      {"", true}, {"plain\n", true}, {"é 😀", true}, {std::string("a\0b", 3), true},
      {"\xff", false}, {"ok\xc3", false}, {"\xed\xa0\x80", false}, {"\xc0\xaf", false},
  };
  const auto file = tmp.path() / "f";
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file(file, c.bytes).has_value());
    EXPECT_EQ(fs::read_bytes(file).value(), c.bytes);
    const auto text = fs::read_text(file);
    EXPECT_EQ(text.has_value(), c.text) << c.bytes;
    if (text) EXPECT_EQ(*text, c.bytes);
    else EXPECT_EQ(text.error(), std::errc::illegal_byte_sequence);
  }
  EXPECT_EQ(fs::read_text(tmp.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(fs::read_text(tmp.path()).error(), std::errc::is_a_directory);
}

TEST(WriteFile, CreatesPrivateFilesAndReplacesContent) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "f";
  ASSERT_TRUE(fs::write_file(file, "a long first content").has_value());
  EXPECT_EQ(mode_of(file), perms::owner_read | perms::owner_write);
  ASSERT_TRUE(fs::write_file(file, "short").has_value());
  EXPECT_EQ(fs::read_text(file).value(), "short");
  EXPECT_FALSE(fs::write_file(tmp.path() / "no-dir" / "f", "x").has_value());
}

TEST(RenameReplace, MovesOverAnExistingFile) {
  selftest::TempDir tmp;
  const auto from = tmp.path() / "new.tmp", to = tmp.path() / "state.json";
  ASSERT_TRUE(fs::write_file(to, "old").has_value());
  ASSERT_TRUE(fs::write_file(from, "new").has_value());
  ASSERT_TRUE(fs::rename_replace(from, to).has_value());
  EXPECT_EQ(fs::read_text(to).value(), "new");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(fs::rename_replace(from, to).error(), std::errc::no_such_file_or_directory);
}

TEST(Remove, TreesFilesAndMissingPaths) {
  selftest::TempDir tmp;
  const auto tree = tmp.path() / "t";
  ASSERT_TRUE(fs::create_dir_all(tree / "a" / "b").has_value());
  ASSERT_TRUE(fs::write_file(tree / "a" / "b" / "f", "x").has_value());
  EXPECT_TRUE(fs::remove_all(tree).has_value());
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::remove_all(tree).has_value()) << "a missing tree is not an error";
  EXPECT_EQ(fs::remove_file(tree).error(), std::errc::no_such_file_or_directory);
}

TEST(Metadata, KindsAndSizes) {
  selftest::TempDir tmp;
  ASSERT_TRUE(fs::write_file(tmp.path() / "f", "12345").has_value());
  std::filesystem::create_symlink(tmp.path() / "f", tmp.path() / "link");
  const auto m = fs::metadata(tmp.path() / "f");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, fs::Kind::file);
  EXPECT_EQ(m->size, 5u);
  EXPECT_EQ(fs::metadata(tmp.path() / "link")->kind, fs::Kind::file) << "metadata follows links";
  EXPECT_TRUE(fs::is_directory(tmp.path()));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));

  auto entries = fs::list_dir(tmp.path()).value();
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path.filename(), "f");
  EXPECT_EQ(entries[0].kind, fs::Kind::file);
  EXPECT_EQ(entries[1].kind, fs::Kind::symlink) << "listing does not follow links";
}

TEST(CreationTime, IsWhenTheFileWasMadeNotWhenItWasLastModified) {
  selftest::TempDir tmp;
  const auto file = tmp.path() / "sentinel";
  const auto before = platform::clock::wall_now();
  ASSERT_TRUE(fs::write_file(file, "").has_value());
  const auto after = platform::clock::wall_now();
  // Back-date the modification time: a creation time that is really the mtime shows it.
  using namespace std::chrono;
  const sys_seconds long_ago{sys_days{year{2001} / 1 / 1}};
  std::filesystem::last_write_time(file, file_clock::from_sys(long_ago));
  const auto created = fs::creation_time(file);
  ASSERT_TRUE(created.has_value());
  // File-system timestamps come from a coarse clock: allow a second either side.
  EXPECT_GE(*created, before - std::chrono::seconds(1));
  EXPECT_LE(*created, after + std::chrono::seconds(1));
  EXPECT_EQ(fs::metadata(file)->modified, long_ago);
  EXPECT_EQ(fs::creation_time(tmp.path() / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(TempDirectory, FollowsTmpdirAndFallsBackToTmp) {
  selftest::EnvGuard guard{"TMPDIR"};
  ASSERT_TRUE(platform::env::set("TMPDIR", "/var/tmp").has_value());
  EXPECT_EQ(fs::temp_dir(), "/var/tmp");
  ASSERT_TRUE(platform::env::set("TMPDIR", "").has_value());
  EXPECT_EQ(fs::temp_dir(), "/tmp");
  ASSERT_TRUE(platform::env::remove("TMPDIR").has_value());
  EXPECT_EQ(fs::temp_dir(), "/tmp");
}

}  // namespace
