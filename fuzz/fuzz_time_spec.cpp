// Reminder times and bodies are typed by agents and users.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kiv/new_alarm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace na = kiv::new_alarm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)na::parse_time_spec(text, 1'700'000'000);
  (void)na::parse_time_spec(text, INT64_MAX);
  (void)na::is_msys_mangled(text);
  return 0;
}
