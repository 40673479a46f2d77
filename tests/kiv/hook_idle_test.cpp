/*
 * Checks when `write_more_done_sentinel` creates the empty `.more-done` file in a perch's Psyche
 * folder: only with the guard variable unset or empty, a readable record in state Live with a
 * non-empty session id, and a ready marker present. `SetUp` points `QEP_HOME` at a scratch folder,
 * so every kivery path the hook and the helpers compute lands inside it. The helpers plant the
 * record and the marker, and `written()` looks for the sentinel. The `EnvGuard` member puts both
 * variables back after each test.
 */
#include "kiv/hook_idle.h"

#include <gtest/gtest.h>

#include "../support/hostile_files.h"
#include "common/kivery.h"
#include "common/types.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace {

using namespace kiv::hook_idle;
using common::types::PerchState;
namespace fs = platform::fs;
namespace kivery = common::kivery;

// A scratch home holding perch `alpha`'s record and, when asked, its Psyche perch's
// ready marker; the guard variable starts unset.
class HookIdle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kivery paths used below are only computed after this, so they resolve under the scratch
    // folder rather than the real home.
    ASSERT_TRUE(platform::env::set("QEP_HOME", tmp_.path().string()).has_value());
    // Removing it keeps a value inherited from the outer environment from stopping every hook
    // call.
    ASSERT_TRUE(platform::env::remove("KIV_ECHO_COMMUNE").has_value());
  }
  static void write_info_text(const std::string& text) {
    const auto file = kivery::info_file("alpha");
    ASSERT_TRUE(fs::create_dir_all(file.parent_path()).has_value());
    ASSERT_TRUE(fs::write_file(file, text).has_value());
  }
  static void write_info(PerchState state, const std::string& session_id) {
    // Only the state and the session id vary. The other fields are fixed, and the three trailing
    // optional fields stay empty.
    write_info_text(common::types::serialize_info_json({"alpha", "1970-01-01T00:00:00+00:00", "test",
                                                        common::types::PidNumber{1}, session_id, state,
                                                        std::nullopt, std::nullopt, std::nullopt}));
  }
  static void write_psyche_ready() {
    const auto ready = kivery::ready_file("alpha-psyche");
    ASSERT_TRUE(fs::create_dir_all(ready.parent_path()).has_value());
    // The marker's content is never read; only its presence counts, and the ready-folder test
    // shows a directory counts too.
    ASSERT_TRUE(fs::write_file(ready, "").has_value());
  }
  static void set_guard(const std::string& value) {
    ASSERT_TRUE(platform::env::set("KIV_ECHO_COMMUNE", value).has_value());
  }
  // The sentinel goes into the Psyche perch's folder, `alpha-psyche`, not into `alpha`'s own.
  static std::filesystem::path sentinel() { return kivery::kivery_dir() / "alpha-psyche" / ".more-done"; }
  static bool written() { return fs::exists(sentinel()); }

  selftest::EnvGuard guard_{"QEP_HOME", "KIV_ECHO_COMMUNE"};
  selftest::TempDir tmp_;
};

TEST_F(HookIdle, GuardStopsForAnyNonEmptyValue) {
  write_info(PerchState::Live, "sess-uuid-1");
  write_psyche_ready();
  // Nothing removes the sentinel between passes, so each pass passes only if no earlier value
  // wrote it. The empty value, which does write, must come last.
  for (const char* value : {"1", "0", "false", " "}) {
    set_guard(value);
    write_more_done_sentinel("alpha");
    EXPECT_FALSE(written()) << "KIV_ECHO_COMMUNE=" << value;
  }
  set_guard("");
  write_more_done_sentinel("alpha");
  EXPECT_TRUE(written()) << "an empty KIV_ECHO_COMMUNE counts as unset";
}

TEST_F(HookIdle, OnlyLiveStateWrites) {
  write_psyche_ready();
  // Each pass overwrites the record with another non-Live state. Because none of them writes, the
  // sentinel stays absent for the next check.
  for (auto state : {PerchState::Listener, PerchState::Capsule, PerchState::Psyche, PerchState::Spine,
                     PerchState::Touch, PerchState::Working}) {
    write_info(state, "sess-uuid-1");
    write_more_done_sentinel("alpha");
    EXPECT_FALSE(written()) << common::types::perch_state_name(state);
  }
  write_info(PerchState::Live, " ");  // any non-empty session id, white space included
  write_more_done_sentinel("alpha");
  EXPECT_TRUE(written());
}

TEST_F(HookIdle, RecordThatCannotBeReadWritesNothing) {
  write_psyche_ready();
  // The third record carries the byte 0xff, which is not UTF-8, in its session id.
  const std::string broken[] = {
      "{\"kiv_id\":\"alpha\"",                                                                 // cut short
      "{\"kiv_id\":\"alpha\",\"started\":\"s\",\"mode\":\"m\",\"pid\":1,\"state\":\"live\"}",  // no
                                                                                               // session_id
      "{\"kiv_id\":\"alpha\",\"started\":\"s\",\"mode\":\"m\",\"pid\":1,\"session_id\":\"\xff\",\"state\":\"live\"}",
      "",
  };
  for (const auto& text : broken) {
    write_info_text(text);
    write_more_done_sentinel("alpha");
    EXPECT_FALSE(written()) << text;
  }
}

TEST_F(HookIdle, RecordOrSentinelThatIsNoRegularFileEndsTheHookAtOnce) {
  write_psyche_ready();
  ASSERT_TRUE(fs::create_dir_all(kivery::info_file("alpha").parent_path()).has_value());
  // Each hostile kind replaces the record in turn. The hook must return under `run_guarded`'s
  // limits and leave no sentinel.
  for (const auto kind : hostile::ALL) {
    hostile::plant(kind, kivery::info_file("alpha"));
    EXPECT_EQ(hostile::run_guarded([] {
                write_more_done_sentinel("alpha");
                return !written();
              }),
              "ok")
        << "record: " << hostile::name(kind);
  }
  // The sentinel's place taken by a FIFO: nothing waits for a reader.
  write_info(PerchState::Live, "sess-uuid-1");
  // Opening a FIFO for writing waits for a reader, so the hook must not open it that way.
  hostile::plant(hostile::Kind::fifo, sentinel());
  EXPECT_EQ(hostile::run_guarded([] {
              write_more_done_sentinel("alpha");
              return true;
            }),
            "ok");
}

// A link planted where the sentinel goes is not written through: the file it points at
// keeps its bytes.
TEST_F(HookIdle, ASentinelLinkIsNeverFollowed) {
  write_info(PerchState::Live, "sess-uuid-1");
  write_psyche_ready();
  selftest::TempDir outside_dir;
  const auto outside = outside_dir.path() / "precious";
  ASSERT_TRUE(fs::write_file(outside, "kept").has_value());
  // If the link were followed, `precious` would be truncated from 4 bytes to 0.
  std::filesystem::create_symlink(outside, sentinel());
  write_more_done_sentinel("alpha");
  EXPECT_EQ(fs::read_bytes(outside).value_or("<unreadable>"), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(sentinel())) << "the link is left as it is";
}

TEST_F(HookIdle, ReadyFolderCountsAndPsycheRecordIsNotNeeded) {
  write_info(PerchState::Live, "sess-uuid-1");
  // This makes `ready` a directory, and it still counts as the marker.
  ASSERT_TRUE(fs::create_dir_all(kivery::ready_file("alpha-psyche")).has_value());
  write_more_done_sentinel("alpha");
  EXPECT_TRUE(written());
  // The hook writes the sentinel without creating a record for the Psyche perch itself.
  EXPECT_FALSE(fs::exists(kivery::info_file("alpha-psyche")));
}

TEST_F(HookIdle, ExistingSentinelIsTruncatedInPlace) {
  write_info(PerchState::Live, "sess-uuid-1");
  write_psyche_ready();
  ASSERT_TRUE(fs::write_file(sentinel(), "old content").has_value());
  // A second name for the same file shows whether it was cut or replaced.
  const auto other_name = tmp_.path() / "same-file";
  // A rename over the sentinel would leave `other_name` holding the old 11 bytes. Size 0 under
  // both names shows the same inode was truncated.
  std::filesystem::create_hard_link(sentinel(), other_name);
  write_more_done_sentinel("alpha");
  ASSERT_TRUE(written());
  EXPECT_EQ(fs::metadata(sentinel())->size, 0u);
  EXPECT_EQ(fs::metadata(other_name)->size, 0u);
}

TEST_F(HookIdle, PerchIdThatLeavesTheKiveryWritesNothing) {
  // A record and a ready marker reached through "..": a valid perch would not name them.
  const auto outside = tmp_.path() / "outside";
  ASSERT_TRUE(fs::create_dir_all(outside).has_value());
  ASSERT_TRUE(
      fs::write_file(outside / "info.json", common::types::serialize_info_json(
                                                {"x", "s", "test", common::types::PidNumber{1}, "sess",
                                                 PerchState::Live, std::nullopt, std::nullopt, std::nullopt}))
          .has_value());
  ASSERT_TRUE(fs::create_dir_all(tmp_.path() / "outside-psyche").has_value());
  ASSERT_TRUE(fs::write_file(tmp_.path() / "outside-psyche" / "ready", "").has_value());
  // The hook appends `-psyche` to the id, so with the kivery folder directly under `QEP_HOME`, the
  // `..` reaches `tmp_/outside` and `tmp_/outside-psyche`.
  write_more_done_sentinel("../outside");
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside-psyche" / ".more-done"));
}

}  // namespace
