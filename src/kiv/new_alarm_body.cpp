// Timed reminders: the message body and the refusal of texts that a shell made into paths.
#include <algorithm>
#include <array>

#include "kiv/new_alarm.h"
#include "platform/text.h"

namespace kiv::new_alarm {
namespace {

using Failure = std::unexpected<std::string>;

// Joins with exactly one blank and trims nothing: {"a", "", "b"} gives "a  b", and no words give
// "".
std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

// Removes every trailing \n and \r in any mix, so "text\r\n\n" becomes "text"; line breaks inside
// the text stay.
void strip_trailing_line_breaks(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

}  // namespace

// Leading white space is ignored. A drive-rooted text is refused for the Git prefix, matched
// case-sensitively, or for a fragment found anywhere after "X:/" regardless of case, as "/qep:" in
// "C:/tmp/qep:live-foo". Any other text is refused only when it starts with one of the root
// prefixes, matched case-sensitively.
bool is_msys_mangled(std::string_view text) {
  static constexpr std::array<std::string_view, 3> DRIVE_FRAGMENTS{"wup-", "/qep:", "/claude"};
  static constexpr std::array<std::string_view, 5> ROOT_PREFIXES{"/usr/", "/mingw64/", "/mingw32/", "/c/",
                                                                 "/d/"};
  const std::string_view t = platform::text::trim_leading_white_space(text);
  // Guards the three character reads below; a text this short cannot hold "X:/".
  if (t.size() < 3) return false;

  const bool ascii_letter = (t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z');
  if (ascii_letter && t[1] == ':' && t[2] == '/') {
    const std::string_view rest = t.substr(3);
    if (rest.starts_with("Program Files/Git/")) return true;
    // Only ASCII A–Z are lowered, which is enough for the ASCII fragments.
    std::string lowered(rest);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return std::any_of(DRIVE_FRAGMENTS.begin(), DRIVE_FRAGMENTS.end(),
                       [&](std::string_view f) { return lowered.find(f) != std::string::npos; });
  }
  // Reached only when the text is not drive-rooted.
  return std::any_of(ROOT_PREFIXES.begin(), ROOT_PREFIXES.end(),
                     [&](std::string_view prefix) { return t.starts_with(prefix); });
}

// The default reader takes standard input up to the same bound as a message file.
std::expected<std::string, std::string> resolve_body(
    const std::vector<std::string>& words, const std::optional<std::filesystem::path>& message_file) {
  return resolve_body(words, message_file,
                      [] { return platform::fs::read_stdin_text(MESSAGE_FILE_MAX_BYTES); });
}

std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                     const std::optional<std::filesystem::path>& message_file,
                                                     const StdinReader& read_stdin) {
  // Words that hold more than white space are the body as typed; nothing else is read.
  std::string joined = join_words(words);
  // The trim only decides; the joined words are returned untrimmed.
  if (!platform::text::trim_white_space(joined).empty()) return joined;

  // A named file takes precedence over standard input: if it cannot be read or is empty, that is
  // the error, and stdin is not read.
  if (message_file) {
    const std::string shown = message_file->string();
    // Named by the user, not one of the home's files: a pipe or /dev/stdin is read as a
    // file is, up to the same bound.
    auto text = platform::fs::read_named_text(*message_file, MESSAGE_FILE_MAX_BYTES);
    if (!text)
      return Failure("NEW-ALARM-INVALID: cannot read message file " + shown + ": " + text.error().message());
    strip_trailing_line_breaks(*text);
    if (text->empty()) return Failure("NEW-ALARM-INVALID: message file " + shown + " is empty");
    return std::move(*text);
  }

  // Reached only when the words are blank and no file is named.
  auto input = read_stdin();
  if (!input) return Failure("NEW-ALARM-INVALID: stdin read failed: " + input.error().message());
  strip_trailing_line_breaks(*input);
  if (input->empty())
    return Failure(
        "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or "
        "pipe on stdin.");
  return std::move(*input);
}

}  // namespace kiv::new_alarm
