/*
 * Tests the handoff helpers. extract_install_path reads the installPath of the qep@tarnly plugin
 * from a manifest that json_text::read has already parsed. same_components compares two path
 * spellings component by component. is_same_file compares paths as files on disk and falls back to
 * the spelling when neither exists. The SameFile fixture builds a temporary folder holding sub,
 * x.exe and y.exe, and its tests add symlinks to it.
 */
#include "common/handoff.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/deep_json.h"
#include "common/json_text.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace {

using namespace common::handoff;
namespace fs = platform::fs;

// A manifest that fails to parse fails the test here and yields nullopt, so a wanted nullopt in
// the cases below means the lookup refused a parsed value, not that the parser refused the text.
std::optional<std::string> install_path_of(std::string_view manifest_text) {
  auto manifest = common::json_text::read(manifest_text);
  EXPECT_TRUE(manifest.has_value()) << manifest_text;
  if (!manifest) return std::nullopt;
  return extract_install_path(manifest->value);
}

// Only the first element of the array under plugins / qep@tarnly is read. If that element lacks
// installPath, later elements are not consulted. A value that is not a string gives nullopt. The
// plugin key must match exactly, including case. An empty string is returned as it is, and
// unrelated top-level members are ignored.
TEST(ExtractInstallPath, ReadsOnlyTheFirstRecordOfOurPlugin) {
  const struct {
    const char* manifest;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"plugins": {"qep@tarnly": [{"installPath": "C:\\p\\qep"}, {"installPath": "/later"}]}})",
       "C:\\p\\qep"},
      {R"({"plugins": {"qep@tarnly": [{"installPath": ""}]}})", ""},
      {R"({"plugins": {"qep@tarnly": [{"installPath": "relative/é"}]}, "plugins2": 1})", "relative/é"},
      {R"({"plugins": {"qep@tarnly": [{"version": "1"}, {"installPath": "/second"}]}})", std::nullopt},
      {R"({"plugins": {"qep@tarnly": [{"installPath": 5}]}})", std::nullopt},
      {R"({"plugins": {"qep@tarnly": [{"installPath": null}]}})", std::nullopt},
      {R"({"plugins": {"qep@tarnly": [{"installPath": {"path": "/x"}}]}})", std::nullopt},
      {R"({"plugins": {"qep@tarnly": ["/x"]}})", std::nullopt},
      {R"({"plugins": {"qep@tarnly": {"installPath": "/x"}}})", std::nullopt},
      {R"({"plugins": {"QEP@tarnly": [{"installPath": "/x"}]}})", std::nullopt},
      {R"({"plugins": [{"qep@tarnly": [{"installPath": "/x"}]}]})", std::nullopt},
      {R"({"installPath": "/x"})", std::nullopt},
      {R"([{"plugins": {"qep@tarnly": [{"installPath": "/x"}]}}])", std::nullopt},
      {R"("plugins")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(install_path_of(c.manifest), c.want) << c.manifest;
}

// A manifest nested beyond the reader's bound is refused as such, without a crash, however
// deep it goes; within the bound the lookup walks only the few levels it needs.
TEST(ExtractInstallPath, AManifestNestedDeepIsRefusedByTheBoundNotByACrash) {
  // Far beyond MAX_DEPTH, so read must stop at the bound itself, whether the nesting sits inside
  // the record or replaces the plugins object.
  const auto deep = stress::nested_arrays(100'000);
  for (const std::string& text :
       {R"({"plugins": {"qep@tarnly": [{"installPath": "/p", "x": )" + deep + "}]}}",
        R"({"plugins": )" + stress::nested_objects(100'000) + "}"}) {
    const auto manifest = common::json_text::read(text);
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error().refusal(), common::json_text::Refusal::beyond_bounds);
  }
  // The outer object, plugins, the qep@tarnly array and the record add four levels, so the
  // innermost array lands exactly at MAX_DEPTH and is still read.
  const auto within = stress::nested_arrays(common::json_text::MAX_DEPTH - 4);
  EXPECT_EQ(install_path_of(R"({"plugins": {"qep@tarnly": [{"installPath": "/p", "x": )" + within + "}]}}"),
            "/p");
}

// Separators may be either slash, repeated, or trailing, and "." components drop out. Names, case
// (drive letters included) and ".." are kept as written. Exactly two leading separators open a UNC
// prefix, while three collapse to one root. A drive with a root differs from the same drive
// without one. A leading "./" also stays distinct from a bare name.
TEST(SameComponents, IgnoresSeparatorSpellingButNotNamesOrCase) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/no/such/kiv.exe", "\\no\\such\\kiv.exe", true},
      {"/no/such/kiv.exe", "/no\\such/kiv.exe", true},
      {"/no/such/kiv.exe", "/no//such///kiv.exe", true},
      {"/no/such/dir", "/no/such/dir/", true},
      {"/no/such/kiv.exe", "/no/./such/./kiv.exe", true},
      // Two leading separators begin a UNC prefix, server and share: a component of its own.
      {"\\\\srv\\share\\x", "\\srv\\share\\x", false},
      {"/no/such/kiv.exe", "//no/such/kiv.exe", false},
      {"\\\\srv\\share\\x", "//srv/share/x", true},
      {"\\\\srv\\share\\x", "\\\\srv\\share\\\\x\\", true},
      {"\\\\srv\\share\\x", "\\\\srv\\other\\x", false},
      {"\\\\srv\\share\\x", "\\\\srv\\share\\x\\..", false},
      {"\\\\srv", "\\\\srv\\", true},
      {"///no/such/kiv.exe", "/no/such/kiv.exe", true},
      // A drive prefix, with a root or without (relative to the drive's current folder).
      {"C:\\no\\kiv.exe", "C:/no/kiv.exe", true},
      {"C:\\no\\kiv.exe", "C:no\\kiv.exe", false},
      {"C:\\no\\kiv.exe", "\\no\\kiv.exe", false},
      {"C:\\no\\kiv.exe", "c:\\no\\kiv.exe", false},
      {"rel/kiv.exe", "rel\\kiv.exe/.", true},
      {"./rel", "././rel", true},
      {"/no/such/kiv.exe", "/no/Such/kiv.exe", false},
      {"/no/such/../kiv.exe", "/no/kiv.exe", false},
      {"./rel", "rel", false},
      {"/rel", "rel", false},
      {".", "", false},
      {"/no/such/kiv.exe", "/no/such/kiv.ex", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // None of these paths exists, so only the spelling can make them the same file.
    EXPECT_EQ(is_same_file(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

// Each test gets a fresh temporary folder with sub, x.exe and y.exe already in place.
class SameFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::create_dir(dir_ / "sub").has_value());
    ASSERT_TRUE(fs::write_file(dir_ / "x.exe", "").has_value());
    ASSERT_TRUE(fs::write_file(dir_ / "y.exe", "").has_value());
  }
  // Fails the test at the failing link, naming the path where the link was to be made.
  static void link(const path& target, const path& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }
  selftest::TempDir tmp_;
  const path dir_ = tmp_.path();
};

TEST_F(SameFile, ResolvesDotDotAndLinks) {
  EXPECT_TRUE(is_same_file(dir_ / "sub" / ".." / "x.exe", dir_ / "x.exe"));
  link(dir_ / "x.exe", dir_ / "link.exe");
  EXPECT_TRUE(is_same_file(dir_ / "link.exe", dir_ / "x.exe"));
  link("../x.exe", dir_ / "sub" / "relative-link.exe");
  EXPECT_TRUE(is_same_file(dir_ / "sub" / "relative-link.exe", dir_ / "link.exe"));
}

// A missing file on either side is never the same file, nor is a dangling link against its own
// missing target.
TEST_F(SameFile, DifferentOrMissingFilesAreNotTheSame) {
  EXPECT_FALSE(is_same_file(dir_ / "x.exe", dir_ / "y.exe"));
  EXPECT_FALSE(is_same_file(dir_ / "x.exe", dir_ / "missing.exe"));
  EXPECT_FALSE(is_same_file(dir_ / "missing.exe", dir_ / "x.exe"));
  link(dir_ / "gone.exe", dir_ / "dangling.exe");
  EXPECT_FALSE(is_same_file(dir_ / "dangling.exe", dir_ / "gone.exe"));
}

TEST_F(SameFile, BackslashInAResolvedNameDoesNotSeparate) {
  // Here a backslash is an ordinary character of a file name: "a\b" is one file in dir,
  // "a/b" another below the folder a. Links to each must not count as one file.
  ASSERT_TRUE(fs::create_dir(dir_ / "a").has_value());
  // Both names must really exist so that each link resolves to a distinct file.
  ASSERT_TRUE(fs::write_file(dir_ / "a" / "b", "").has_value());
  ASSERT_TRUE(fs::write_file(dir_ / "a\\b", "").has_value());
  link(dir_ / "a\\b", dir_ / "to-backslash-name");
  link(dir_ / "a" / "b", dir_ / "to-nested-file");
  EXPECT_FALSE(is_same_file(dir_ / "to-backslash-name", dir_ / "to-nested-file"));
}

}  // namespace
