#pragma once
// Timed reminders: time specifications, the message body, the alarm file and firing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "selftest/check.h"

namespace kiv::new_alarm {

struct AlarmEntry {
  std::int64_t epoch;
  std::string message;
  bool operator==(const AlarmEntry&) const = default;
};

// The lenient read form: the elements that are objects with an integer `epoch` and a
// text `message`; everything else is skipped.
std::vector<AlarmEntry> alarm_entries_from_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json alarm_entries_to_json(const std::vector<AlarmEntry>& entries);

// The entries of an alarm file and its modification time (absent when it could not be
// read). Never fails.
std::pair<std::vector<AlarmEntry>, std::optional<platform::fs::Time>> load_with_mtime(
    const std::filesystem::path& file);

}  // namespace kiv::new_alarm
