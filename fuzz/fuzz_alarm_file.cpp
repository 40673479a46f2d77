// Alarm files are written by other processes of the tool and read leniently.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kiv/new_alarm.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace na = kiv::new_alarm;
  const auto entries =
      na::alarm_entries_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  // What we write from the entries must read back as the same entries.
  if (na::alarm_entries_from_text(na::alarm_file_text(entries)) != entries) {
    // Messages that are not UTF-8 are written with replacement characters; only
    // well-formed input must round-trip exactly.
    bool all_utf8 = true;
    for (const auto& e : entries) all_utf8 = all_utf8 && platform::text::is_valid_utf8(e.message);
    if (all_utf8) __builtin_trap();
  }
  (void)na::next_pulse_epoch(entries, 1'700'000'000);
  return 0;
}
