#include "common/dorvex.h"

#include <optional>

#include "common/kivery.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "selftest/env.h"

namespace common::dorvex {

std::expected<Dorvex, platform::IoError> Dorvex::new_() {
  path exe = kivery::bin_dir() / "dorvex.exe";
  // Only existence counts: whatever keeps us from reading the path's metadata (absent,
  // no access) leaves no executable we could run.
  if (!platform::fs::metadata(exe))
    return std::unexpected(platform::IoError{std::make_error_code(std::errc::no_such_file_or_directory),
                                             "dorvex.exe not found at " + exe.string()});
  return Dorvex(std::move(exe));
}

std::string frame_message(std::string_view from, std::string_view body) {
  std::string framed(INCOMING_HEADER);
  framed += " message from ";
  framed += from;
  framed += " ---\n";
  framed += body;
  return framed;
}

}  // namespace common::dorvex

namespace common::dorvex::tests {

KIV_CHECK(frame_message_matches_hook_sentinel_format) {
  selftest::require_eq(frame_message("alice", "hello world"),
                       std::string("--- [INCOMING] message from alice ---\nhello world"),
                       "frame_message must match the hook sentinel's banner");
}

// Points QEP_HOME at a home of its own. Its table entry holds the home exclusively, so
// no check that works in the current home, or moves it, runs meanwhile; QEP_HOME gets its
// earlier value (or is removed, when it was unset) before the home is released.
KIV_CHECK(new_returns_notfound_when_dorvex_missing) {
  // Made here, exclusively, before the home function finds it, so that it never makes its
  // folders through whatever another user left at the name; removed when the check ends,
  // also after a failure or when the run is cut short.
  const selftest::OwnedFolder home{platform::fs::temp_dir() /
                                   ("qep-dorvex-test-" + std::to_string(platform::process::current_pid()))};
  std::optional<std::expected<Dorvex, platform::IoError>> found;
  {
    selftest::EnvGuard guard{"QEP_HOME"};
    selftest::require_ok(platform::env::set("QEP_HOME", home.path().string()), "set QEP_HOME");
    found = Dorvex::new_();
  }
  selftest::require(!found->has_value(), "Dorvex::new must fail without dorvex.exe");
  selftest::require_eq(found->error().code, std::make_error_code(std::errc::no_such_file_or_directory),
                       "Dorvex::new must fail with not found");
}

}  // namespace common::dorvex::tests
