// Timed reminders: the alarm file, read leniently and replaced whole.
#include "common/json_text.h"
#include "kiv/new_alarm.h"
#include "platform/replace.h"
#include "platform/text.h"

namespace kiv::new_alarm {
namespace {

// The sibling that the new content is written to before it is renamed over the file.
std::filesystem::path temporary_sibling(const std::filesystem::path& file) {
  const std::filesystem::path name = file.filename();
  const std::string name_text = name.string();
  const bool usable_name =
      !name.empty() && name != "." && name != ".." && platform::text::is_valid_utf8(name_text);
  const std::filesystem::path parent = platform::replace::folder_of(file);
  return platform::replace::sibling_for(parent / (usable_name ? name_text : std::string("new_alarm.json")));
}

// The written form nests an array of objects, two levels: never deeper than its reader
// takes.
static_assert(common::json_text::MAX_DEPTH >= 2);

// The entries of an alarm file, taken as the reader goes through the text. Of the array
// only its objects are looked into, and of those only the members "epoch" and "message";
// everything else is read untold, so that a file costs the entries it keeps and not the
// values around them. The rule is that of alarm_entries_from_json, and as there the last
// of a repeated member counts.
class EntryReader final : public common::json_text::Visitor {
 public:
  std::vector<AlarmEntry> entries;

  bool begin_array() override { return enter(false); }
  bool begin_object() override { return enter(true); }
  void end() override {
    if (depth_ == 2 && epoch_ && message_) entries.push_back({*epoch_, std::move(*message_)});
    --depth_;
  }
  bool key(std::string_view key) override {
    member_ = key == "epoch" ? Member::epoch : key == "message" ? Member::message : Member::other;
    return member_ != Member::other;
  }
  void string(std::string_view text) override {
    if (depth_ != 2) return;  // an element that is a text
    if (member_ == Member::message)
      message_ = std::string(text);
    else
      epoch_.reset();
  }
  void scalar(const nlohmann::ordered_json& value) override {
    if (depth_ != 2) return;  // an element that is a number, true, false or null
    if (member_ == Member::epoch)
      epoch_ = common::json_text::integer<std::int64_t>(value);
    else
      message_.reset();
  }

 private:
  enum class Member { epoch, message, other };

  bool enter(bool object) {
    if (depth_ == 0) {  // the file's value: only an array holds entries
      if (object) return false;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {  // an element: only an object is an entry
      if (!object) return false;
      depth_ = 2;
      epoch_.reset();
      message_.reset();
      return true;
    }
    // The epoch or the message is an array or an object: it is neither.
    if (member_ == Member::epoch)
      epoch_.reset();
    else
      message_.reset();
    return false;
  }

  int depth_ = 0;  // the arrays and objects open whose contents are told
  Member member_ = Member::other;
  std::optional<std::int64_t> epoch_;
  std::optional<std::string> message_;
};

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
  EntryReader reader;
  if (!common::json_text::visit(text, reader)) return {};
  return std::move(reader.entries);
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

std::expected<void, platform::IoError> try_write_back(const std::filesystem::path& file,
                                                      const std::vector<AlarmEntry>& entries) {
  // A text longer than the reader takes would cost every reminder in it, the short ones
  // too: the file stays as it was instead.
  const std::string text = alarm_file_text(entries);
  if (text.size() > ALARM_FILE_MAX_BYTES)
    return std::unexpected(platform::IoError{std::make_error_code(std::errc::file_too_large),
                                             "write " + file.string() + ": " + std::to_string(text.size()) +
                                                 " bytes, more than an alarm file may hold"});
  // Another writer (the new-alarm command adding while a poll loop fires) writes a file of
  // its own: the rename moves one writer's whole text, and the last rename wins.
  return platform::replace::replace_through_sibling(file, temporary_sibling(file), text);
}

void write_back(const std::filesystem::path& file, const std::vector<AlarmEntry>& entries) {
  (void)try_write_back(file, entries);
}

}  // namespace kiv::new_alarm
