#pragma once
// The JSON documents that kiv keeps in its files: one value with only white space around
// it (no byte order mark), nested no deeper than MAX_DEPTH; and reading typed values out
// of them.
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace common::json_text {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a document may have; a deeper one is
// malformed. Real files stay within a few levels (a perch record or the wrapper state 1,
// an alarm file 2, plus whatever extra members a hand or another tool adds). The parser
// takes any depth, but the JSON library copies, compares and writes a document
// recursively, and its document builder copies a member whole when the object around it
// grows: a deep member followed by others overflows the stack. At this depth all of that
// takes under 1 MiB of stack even in an unoptimised sanitizer build; a thread has 8 MiB.
inline constexpr int MAX_DEPTH = 512;

// The JSON library skips a UTF-8 byte order mark in silence; kiv's files have none.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// A key that an object of a document names more than once. The document keeps one member
// for it, in the place of the first, with the last value.
struct RepeatedKey {
  Json::json_pointer object;  // where the object stands; empty for the top-level value
  std::string key;
};

// A parsed document and what its value cannot show.
struct Document {
  Json value;
  std::vector<RepeatedKey> repeated_keys;  // in the order in which the repeats were met
};

// The document in `text`, or why the text holds none: it is not one JSON value with only
// white space around it (the JSON library's description), it starts with a byte order
// mark, or it nests deeper than MAX_DEPTH. A deep document costs no more than its text:
// reading stops at the first container beyond the bound.
std::expected<Document, std::string> read(std::string_view text);

// The value alone, for readers that let the last of a repeated key win; nothing where
// read fails.
std::optional<Json> parse(std::string_view text);

// A JSON integer within the range of Int. A number with a fraction or an exponent is no
// integer, whatever its value; the reader keeps non-negative integers unsigned, so both
// kinds are looked at.
template <std::integral Int>
std::optional<Int> integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (std::in_range<Int>(n)) return static_cast<Int>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (std::in_range<Int>(n)) return static_cast<Int>(n);
  }
  return std::nullopt;
}

}  // namespace common::json_text
