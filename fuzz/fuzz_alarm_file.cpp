// Alarm files are written by other processes of the tool and read leniently. The reader
// takes the entries as it goes, without a document; it must keep exactly what the element
// filter keeps of the whole document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/json_text.h"
#include "kiv/new_alarm.h"
#include "platform/text.h"

namespace {

void require(bool holds, const char* comparison) {
  if (holds) return;
  std::fprintf(stderr, "fuzz_alarm_file: %s\n", comparison);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace na = kiv::new_alarm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = na::alarm_entries_from_text(text);
  const auto document = common::json_text::parse(text);
  require(entries == (document ? na::alarm_entries_from_json(*document) : std::vector<na::AlarmEntry>{}),
          "the entries differ from those of the whole document");
  // The reader gives UTF-8 messages only, so what we write from the entries must read back
  // as the same entries (a message that is not UTF-8 would be written with replacement
  // characters).
  for (const auto& e : entries) require(platform::text::is_valid_utf8(e.message), "a message is not UTF-8");
  require(na::alarm_entries_from_text(na::alarm_file_text(entries)) == entries,
          "the written entries read back differently");
  (void)na::next_pulse_epoch(entries, 1'700'000'000);
  return 0;
}
