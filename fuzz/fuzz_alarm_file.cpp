// Alarm files are written by other processes of the tool and read leniently.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "kiv/new_alarm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace na = kiv::new_alarm;
  auto doc = nlohmann::ordered_json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  const auto entries = na::alarm_entries_from_json(doc);
  // What we write from the entries must read back as the same entries.
  const auto text = na::alarm_file_text(entries);
  auto again = nlohmann::ordered_json::parse(text, nullptr, false);
  if (again.is_discarded() || na::alarm_entries_from_json(again) != entries) {
    // Messages that are not UTF-8 are written with replacement characters; only
    // well-formed input must round-trip exactly.
    bool all_utf8 = true;
    for (const auto& e : entries) all_utf8 = all_utf8 && platform::text::is_valid_utf8(e.message);
    if (all_utf8) __builtin_trap();
  }
  (void)na::next_pulse_epoch(entries, 1'700'000'000);
  return 0;
}
