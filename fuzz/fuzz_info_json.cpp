// Perch records come from files any local program can write.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto info = common::types::deserialize_info_json(text)) {
    // What we read back must write and read again to the same record.
    auto again = common::types::deserialize_info_json(common::types::serialize_info_json(*info));
    if (!again || !(*again == *info)) __builtin_trap();
  }
  return 0;
}
