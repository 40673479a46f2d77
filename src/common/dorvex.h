#pragma once
// The bridge to the terminal multiplexer dorvex: where its executable lives, and the
// banner with which an incoming message is shown to an agent.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/io_error.h"
#include "selftest/check.h"

namespace common::dorvex {

using std::filesystem::path;

// The fixed opening of every framed incoming message.
inline constexpr std::string_view INCOMING_HEADER = "--- [INCOMING]";

// A handle on the multiplexer executable, bin_dir()/dorvex.exe; exists only when that
// path did.
class Dorvex {
 public:
  // Creates the home's bin directory when missing (stopping the program when it cannot)
  // and fails with a not-found error "dorvex.exe not found at <path>" when nothing is
  // at the executable's path, whatever the reason.
  static std::expected<Dorvex, platform::IoError> new_();

  const path& exe() const { return exe_; }

 private:
  explicit Dorvex(path exe) : exe_(std::move(exe)) {}
  path exe_;
};

// "--- [INCOMING] message from <from> ---", a line feed, then the body unchanged.
std::string frame_message(std::string_view from, std::string_view body);

}  // namespace common::dorvex

namespace common::dorvex::tests {
extern const selftest::Check frame_message_matches_hook_sentinel_format;
extern const selftest::Check new_returns_notfound_when_dorvex_missing;
}  // namespace common::dorvex::tests
