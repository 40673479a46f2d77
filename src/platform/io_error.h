#pragma once
// An I/O error that says more than its code: the system's code (or one of our own, such as
// platform::net::Error::invalid_data) and the text to show for it, e.g. "Message too large:
// 16777217 bytes" beside invalid_data. Where the code alone is enough, the platform layer
// returns a bare std::error_code.
#include <string>
#include <system_error>

namespace platform {

struct IoError {
  std::error_code code;
  std::string text;
  bool operator==(const IoError&) const = default;
};

inline std::string debug_text(const IoError& error) { return error.text; }

}  // namespace platform
