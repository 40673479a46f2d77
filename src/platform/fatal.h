#pragma once
// The program's fixed-message stops: "fixed message: cause". Thrown, never caught by the
// modules; a check that hits one fails with its text, and outside a check it ends the
// program with that text on standard error.
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

class FatalStop : public std::runtime_error {
 public:
  FatalStop(std::string_view fixed, std::string_view cause);
  // Without a cause, only the fixed message is carried.
  explicit FatalStop(std::string_view fixed);
  // The whole message: what() ends at the first NUL (a cause may hold one), this does not.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void fatal(std::string_view fixed, std::string_view cause);
[[noreturn]] void fatal(std::string_view fixed);

}  // namespace platform
