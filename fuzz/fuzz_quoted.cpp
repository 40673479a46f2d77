// Reminder messages reach the agent in their quoted form inside the passive context.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto quoted = platform::text::quoted(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') __builtin_trap();
  if (!platform::text::is_valid_utf8(quoted)) __builtin_trap();
  // No raw line break may survive: the block is line-oriented.
  if (quoted.find('\n') != std::string::npos || quoted.find('\r') != std::string::npos) __builtin_trap();
  return 0;
}
