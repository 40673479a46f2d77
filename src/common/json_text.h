#pragma once
// The JSON documents that kiv keeps in its files, read by one reader of our own: the whole
// JSON grammar (numbers of any size, any \u escapes) in UTF-8, one value with only JSON
// white space around it (no byte order mark), built into the JSON library's document type
// without recursion, in time and memory in proportion to the text. The library stays for
// writing JSON. And reading typed values out of the documents.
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

// The deepest nesting of arrays and objects that is built; a deeper document is
// well-formed but refused by this bound. Real files stay within a few levels (a perch
// record or the wrapper state 1, an alarm file 2, plus whatever extra members a hand or
// another tool adds). The reader takes any depth, but the JSON library copies, compares
// and writes a document recursively: at this depth all of that takes under 1 MiB of stack
// even in an unoptimised sanitizer build; a thread has 8 MiB.
inline constexpr int MAX_DEPTH = 512;

// kiv's files have no byte order mark; a text that begins with one is malformed.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Why a text gave no document: it is not one JSON value in UTF-8 with only white space
// around it, or it is one but lies beyond a bound of ours. Readers treat the second kind
// as a file they could not read, not as a damaged one.
enum class Refusal { malformed, beyond_bounds };

struct ReadError {
  Refusal refusal;
  std::string description;  // for diagnostics only
};

// A key that an object names more than once. The document keeps one member for it, in the
// place of the first, with the last value. Repeats are noted where the fields of kiv's
// files stand: each repeated key of the top-level object once, and the first repeated key
// of each object directly inside the top-level value; deeper objects are not looked at.
// So the notes never cost more than the members they are about.
struct RepeatedKey {
  Json::json_pointer object;  // empty for the top-level object, else its one step
  std::string key;
};

// A document and what its value cannot show.
struct Document {
  Json value;
  std::vector<RepeatedKey> repeated_keys;  // in the order in which the repeats were met
};

// The document in `text`. A number that no integer of the document type holds is kept as
// a double (±infinity beyond the double's range): it is no integer. A \u escape of a lone
// surrogate becomes U+FFFD. A text that is not UTF-8 is malformed.
std::expected<Document, ReadError> read(std::string_view text);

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
