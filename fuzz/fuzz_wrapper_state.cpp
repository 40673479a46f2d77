// The wrapper hand-off file is read back after a restart; anything may be in it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/wrapper_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ws = common::wrapper_state;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto state = ws::parse(text)) {
    // A record we accept must survive its own written form.
    auto written = ws::render(*state);
    if (written && ws::parse(*written) != state) __builtin_trap();
  }
  return 0;
}
