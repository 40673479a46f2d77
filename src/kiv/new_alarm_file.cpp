// Timed reminders: the alarm file, read leniently and replaced whole.
#include "common/json_text.h"
#include "kiv/new_alarm.h"
#include "platform/file_lock.h"
#include "platform/text.h"

namespace kiv::new_alarm {
namespace {

// The sibling that the new content is written to before it is renamed over the file.
std::filesystem::path temporary_sibling(const std::filesystem::path& file) {
  const std::filesystem::path name = file.filename();
  const std::string name_text = name.string();
  const bool usable_name =
      !name.empty() && name != "." && name != ".." && platform::text::is_valid_utf8(name_text);
  const std::filesystem::path parent = platform::file_lock::folder_of(file);
  return platform::file_lock::sibling_for(parent / (usable_name ? name_text : std::string("new_alarm.json")));
}

// The written form nests an array of objects, two levels: never deeper than its reader
// takes.
static_assert(common::json_text::MAX_DEPTH >= 2);

}  // namespace

std::vector<AlarmEntry> alarm_entries_from_json(const nlohmann::ordered_json& value) {
  std::vector<AlarmEntry> entries;
  if (!value.is_array()) return entries;
  for (const auto& element : value) {
    if (!element.is_object()) continue;
    const auto epoch = element.find("epoch");
    const auto message = element.find("message");
    if (epoch == element.end() || message == element.end() || !message->is_string()) continue;
    if (const auto at = common::json_text::integer<std::int64_t>(*epoch))
      entries.push_back({*at, message->get<std::string>()});
  }
  return entries;
}

std::vector<AlarmEntry> alarm_entries_from_text(std::string_view text) {
  // Not JSON, not an array, or anything but white space around it: no entries.
  const auto value = common::json_text::parse(text);
  if (!value || !value->is_array()) return {};
  return alarm_entries_from_json(*value);
}

nlohmann::ordered_json alarm_entries_to_json(const std::vector<AlarmEntry>& entries) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& entry : entries)
    array.push_back(nlohmann::ordered_json{{"epoch", entry.epoch}, {"message", entry.message}});
  return array;
}

std::pair<std::vector<AlarmEntry>, std::optional<platform::fs::Time>> load_with_mtime(
    const std::filesystem::path& file) {
  if (!platform::fs::metadata(file)) return {{}, std::nullopt};
  std::optional<platform::fs::Time> modified;
  if (const auto meta = platform::fs::metadata(file)) modified = meta->modified;

  const auto text = platform::fs::read_text(file, ALARM_FILE_MAX_BYTES);
  if (!text) return {{}, modified};
  return {alarm_entries_from_text(*text), modified};
}

std::string alarm_file_text(const std::vector<AlarmEntry>& entries) {
  if (entries.empty()) return "[]";
  // A message that is not UTF-8 gets U+FFFD in place of its bad bytes, so that one damaged
  // message cannot cost the other reminders their place in the file.
  return alarm_entries_to_json(entries).dump(2, ' ', /*ensure_ascii=*/false,
                                             nlohmann::ordered_json::error_handler_t::replace);
}

void write_back(const std::filesystem::path& file, const std::vector<AlarmEntry>& entries) {
  // A text longer than the reader takes would cost every reminder in it, the short ones
  // too: the file stays as it was instead.
  const std::string text = alarm_file_text(entries);
  if (text.size() > ALARM_FILE_MAX_BYTES) return;
  // Another writer (the new-alarm command adding while a poll loop fires) uses the same
  // sibling: the lock keeps their bytes apart, so the rename moves one writer's whole text.
  (void)platform::file_lock::replace_through_sibling(file, temporary_sibling(file), text);
}

}  // namespace kiv::new_alarm
