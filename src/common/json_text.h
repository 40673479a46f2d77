#pragma once
// The JSON documents that kiv keeps in its files, read by one reader of our own: the whole
// JSON grammar (numbers of any size, any \u escapes) in UTF-8, one value with only JSON
// white space around it (no byte order mark), without recursion, in time and memory in
// proportion to the text whatever it holds. The reader builds the JSON library's document
// type, or tells a visitor of the caller's what it meets, so that a caller that keeps
// little of a large text does not pay for the rest. The library stays for writing JSON.
// And reading typed values out of the documents.
//
// Whether bytes are text at all is decided where they are read from a file: every reader
// of kiv's files takes them through platform::fs::read_text (or the read of a locked
// folder's file, by the same rule), which refuses bytes that are not UTF-8 as a file that
// could not be read. So a file that is not UTF-8 never reaches this reader, and each
// caller treats it as it treats a file it cannot open: clean-up and the idle hook pass the
// perch by, read_pid answers nothing, the listener's drop leaves the record as it is, an
// alarm file has no entries but its time and the passive-context block is empty, and the
// wrapper state answers nothing and stays in place. This reader
// checks UTF-8 too, for texts that come from elsewhere (a document in memory, a fuzzer):
// such a text is malformed here, since no document of the library's may hold it.
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace common::json_text {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that is read; a deeper document is well-formed
// but refused by this bound. Real files stay within a few levels (a perch record or the
// wrapper state 1, an alarm file 2, plus whatever extra members a hand or another tool
// adds). The reader takes any depth, but the JSON library copies, compares and writes a
// document recursively: at this depth all of that takes under 1 MiB of stack even in an
// unoptimised sanitizer build; a thread has 8 MiB.
inline constexpr int MAX_DEPTH = 512;

// kiv's files have no byte order mark; a text that begins with one is malformed.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// What stops a reading, found at one byte of the text.
enum class ErrorCode {
  byte_order_mark,                  // the text begins with one
  expected_value,                   // where a value must begin, or a literal goes wrong
  expected_key,                     // a member must begin with its key
  expected_colon,                   // after a key
  expected_comma_or_end_of_array,   // after an element
  expected_comma_or_end_of_object,  // after a member
  unclosed,                         // the text ends inside an array or object
  trailing_text,                    // something other than white space after the value
  unterminated_string,              // the text ends inside a string
  control_character,                // unescaped in a string
  invalid_utf8,                     // a string's bytes are not UTF-8
  unknown_escape,                   // a backslash and a character that JSON does not escape
  expected_hex_digit,               // in a \u escape
  expected_fraction_digit,          // after a decimal point
  expected_exponent_digit,          // after an exponent's letter or sign
  too_deep,                         // an array or object opens deeper than MAX_DEPTH
};

// Why a text gave no document: it is not one JSON value in UTF-8 with only white space
// around it, or it is one but lies beyond a bound of ours. Readers treat the second kind
// as a file they could not read, not as a damaged one.
enum class Refusal { malformed, beyond_bounds };

struct ReadError {
  ErrorCode code;
  // The byte at fault: the first one that breaks the grammar, the first byte of a sequence
  // that is not UTF-8, the bracket that opens too deep; the text's length where the text
  // ends too soon (inside a character as well).
  std::size_t offset;

  // A text deeper than the bound is beyond it only when nothing else is wrong with it.
  Refusal refusal() const {
    return code == ErrorCode::too_deep ? Refusal::beyond_bounds : Refusal::malformed;
  }
  // "malformed JSON at byte 3: expected a value", for diagnostics only.
  std::string description() const;

  bool operator==(const ReadError&) const = default;
};

// A key that an object names more than once. The document keeps one member for it, in the
// place of the first, with the last value.
struct RepeatedKey {
  Json::json_pointer object;  // empty for the top-level object, else its one step
  std::string key;
};

// Where a caller looks for repeated keys: the objects at these depths are watched, the rest
// take the last value of a repeated key unnoted. A note names its object by its path, so
// no note costs more than the member that it is about only down to the second level (below
// it, many small objects share one long path); no deeper level is offered.
struct NoteRepeats {
  bool top_level = false;       // the top-level object: each repeated key, once
  bool one_level_down = false;  // each object directly inside the top-level value: its first repeat
};

// A document and what its value cannot show.
struct Document {
  Json value;
  std::vector<RepeatedKey> repeated_keys;  // in the order in which the repeats were met
};

// The document in `text`. A number that no integer of the document type holds is kept as
// a double (±infinity beyond the double's range): it is no integer. A \u escape of a lone
// surrogate becomes U+FFFD.
std::expected<Document, ReadError> read(std::string_view text, NoteRepeats notes = {});

// The value alone, for readers that let the last of a repeated key win; nothing where
// read fails.
std::optional<Json> parse(std::string_view text);

// What a caller that keeps part of a document is told as the reader goes through the text,
// value by value in the order of the text. The contents of an array or object are told only
// when begin_array or begin_object asks for them, and the value of a member only when key
// asks for it; everything else is read untold, checked as closely but built into nothing.
// Texts are told unescaped and last only for the call. Nothing nested deeper than MAX_DEPTH
// is told. What the visitor gathered counts only when visit succeeds.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual bool begin_array() = 0;              // true: tell the elements
  virtual bool begin_object() = 0;             // true: tell the members
  virtual void end() = 0;                      // an array or object whose contents were told ends
  virtual bool key(std::string_view key) = 0;  // a member begins; true: tell its value
  virtual void string(std::string_view text) = 0;
  virtual void scalar(const Json& value) = 0;  // a number, true, false or null, as read holds it
};

std::expected<void, ReadError> visit(std::string_view text, Visitor& visitor);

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
