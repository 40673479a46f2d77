// kiv's JSON reader against the JSON library's own parser. The two read a few tokens
// differently, on purpose: the library refuses a number beyond the double's range and a \u
// escape of a lone surrogate, which we read as ±infinity and U+FFFD; it skips a byte order
// mark and ends the text at a NUL, where we refuse the text. So those tokens are rewritten
// into what both read alike (the number 0, the escape \uFFFD; the text after the marks and
// before the NUL), and on the rewritten text the two must agree: both take it or neither
// does, and where both do, the same document, the same written text and the same repeated
// keys at every level that can be asked for. Our reader must also give the rewritten text
// the verdict that it gave the original, and where it takes both, the same document once
// its infinities are 0. Each abort says which comparison failed.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"

namespace {

using common::json_text::Json;
using common::json_text::NoteRepeats;
using common::json_text::RepeatedKey;

void require(bool holds, const char* comparison) {
  if (holds) return;
  std::fprintf(stderr, "fuzz_json_text: %s\n", comparison);
  std::abort();
}

// The repeated keys that kiv's reader notes at both levels, found through the library's
// parser events: each repeated key of the top-level object once, and the first one of each
// object directly inside the top-level value.
class Repeats final : public nlohmann::json_sax<Json> {
 public:
  std::vector<RepeatedKey> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override { return false; }

  bool key(string_t& name) override {
    Level& level = levels_.back();
    level.key = name;
    const bool repeated = !level.keys.insert(name).second;
    if (!repeated) return true;
    if (levels_.size() == 1 && level.noted.insert(name).second) {
      found.push_back({Json::json_pointer(), name});
    } else if (levels_.size() == 2 && !level.noted_one) {
      level.noted_one = true;
      const Level& top = levels_.front();
      Json::json_pointer where;
      if (top.object)
        where /= top.key;
      else
        where /= top.count - 1;
      found.push_back({where, name});
    }
    return true;
  }

 private:
  struct Level {
    bool object = false;
    std::size_t count = 0;  // in an array: the elements begun so far
    std::string key;
    std::set<std::string> keys;
    std::set<std::string> noted;
    bool noted_one = false;
  };
  void begin_element() {
    if (!levels_.empty() && !levels_.back().object) ++levels_.back().count;
  }
  bool value() {
    begin_element();
    return true;
  }
  bool open(bool object) {
    begin_element();
    levels_.emplace_back().object = object;
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }
  std::vector<Level> levels_;
};

bool same_repeats(const std::vector<RepeatedKey>& a, const std::vector<RepeatedKey>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].object != b[i].object || a[i].key != b[i].key) return false;
  return true;
}

// The notes of the levels that `notes` asks for, out of the notes of both.
std::vector<RepeatedKey> at_levels(const std::vector<RepeatedKey>& both, NoteRepeats notes) {
  std::vector<RepeatedKey> kept;
  for (const auto& repeat : both)
    if (repeat.object.empty() ? notes.top_level : notes.one_level_down) kept.push_back(repeat);
  return kept;
}

// The deepest run of opening brackets, strings not told apart: an upper bound on nesting.
std::size_t bracket_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  for (const char c : text) {
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = is_digit(c)              ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

// Where the number that begins at `at` ends, by the JSON grammar; `at` itself when none
// begins there. A number that breaks off (as "1." does) ends where it breaks.
std::size_t number_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  const auto digits = [&] {
    const std::size_t first = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > first;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0')
    ++i;
  else if (!digits())
    return at;
  if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
    ++i;
    digits();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && is_digit(text[j])) {
      i = j;
      digits();
    }
  }
  return i;
}

// The text with the tokens that the two readers read differently made into tokens that
// both read alike; everything else stays byte for byte, malformed or not. Strings are
// followed, so that escapes are rewritten only inside them and numbers only outside.
std::string rewritten(std::string_view text) {
  // The library skips a mark at the start of whatever it is given, so every mark that the
  // text begins with goes.
  while (text.starts_with(common::json_text::UTF8_BOM))
    text.remove_prefix(common::json_text::UTF8_BOM.size());
  text = text.substr(0, text.find('\0'));
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string && c == '\\' && i + 1 < text.size()) {
      const auto unit = text[i + 1] == 'u' ? hex4(text, i + 2) : std::nullopt;
      if (unit && *unit >= 0xD800 && *unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
        const auto low = hex4(text, i + 8);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {  // a pair, which both take
          out += text.substr(i, 12);
          i += 12;
          continue;
        }
      }
      if (unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
        out += "\\uFFFD";
        i += 6;
      } else {
        out += text.substr(i, 2);
        i += 2;
      }
      continue;
    }
    if (!in_string && (c == '-' || is_digit(c))) {
      const std::size_t end = number_end(text, i);
      if (end > i) {
        const std::string token(text.substr(i, end - i));
        // Only a whole number: one that goes on from a sign, a digit, a point or an exponent,
        // or that they go on from, is malformed either way, and 0 might make it well-formed.
        constexpr std::string_view NUMBER_BYTES = "0123456789.eE+-";
        const bool whole = (i == 0 || NUMBER_BYTES.find(text[i - 1]) == std::string_view::npos) &&
                           (end == text.size() || NUMBER_BYTES.find(text[end]) == std::string_view::npos);
        out += whole && std::isinf(std::strtod(token.c_str(), nullptr)) ? std::string("0") : token;
        i = end;
        continue;
      }
    }
    if (c == '"') in_string = !in_string;
    out += c;
    ++i;
  }
  return out;
}

// The value with each infinity made the integer 0, as the rewritten text holds it.
Json with_infinities_as_zero(Json value) {
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_number_float() && std::isinf(v->get<double>()))
      *v = 0u;
    else if (v->is_structured())
      for (auto& child : *v) pending.push_back(&child);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The library builds and copies documents recursively: it is only asked about texts
  // that nest no deeper than our bound.
  if (bracket_depth(text) > static_cast<std::size_t>(common::json_text::MAX_DEPTH)) return 0;
  const NoteRepeats both{.top_level = true, .one_level_down = true};
  const auto original = common::json_text::read(text, both);
  require(original || original.error().refusal() != common::json_text::Refusal::beyond_bounds,
          "a text within the bound is refused as beyond it");
  if (!original) {
    // A text that ends too soon, inside a string (inside a character too) or a container,
    // is refused at its end; every other fault lies within it.
    using enum common::json_text::ErrorCode;
    const auto& error = original.error();
    require(error.offset <= text.size(), "an error lies beyond the text");
    if (error.code == unterminated_string || error.code == unclosed)
      require(error.offset == text.size(), "a text that ends too soon is not refused at its end");
    // A sequence that is not UTF-8 is one that no bytes after it could mend.
    if (error.code == invalid_utf8) {
      const auto longer = common::json_text::read(std::string(text) + "\x80\x80\x80", both);
      require(!longer && longer.error() == error, "bytes after the text mend what was refused as not UTF-8");
    }
  }
  if (text.starts_with(common::json_text::UTF8_BOM))
    require(!original && original.error() ==
                             common::json_text::ReadError{common::json_text::ErrorCode::byte_order_mark, 0},
            "a byte order mark is not refused at byte 0");

  const std::string rewrite = rewritten(text);
  const auto ours = common::json_text::read(rewrite, both);
  const Json theirs = Json::parse(rewrite.begin(), rewrite.end(), nullptr, /*allow_exceptions=*/false);
  require(ours.has_value() == !theirs.is_discarded(),
          ours ? "only we take the rewritten text" : "only the library takes the rewritten text");

  const bool cut = text.starts_with(common::json_text::UTF8_BOM) || text.find('\0') != std::string_view::npos;
  if (!cut) {
    require(original.has_value() == ours.has_value(), "our verdicts on the text and on its rewriting differ");
    if (original) {
      require(with_infinities_as_zero(original->value) == ours->value,
              "our documents of the text and of its rewriting differ");
      require(same_repeats(original->repeated_keys, ours->repeated_keys),
              "our repeated keys of the text and of its rewriting differ");
    }
  }
  if (!ours) return 0;

  require(ours->value == theirs, "the documents differ");
  require(ours->value.dump() == theirs.dump(), "the written texts differ");
  Repeats repeats;
  require(Json::sax_parse(rewrite.begin(), rewrite.end(), &repeats), "the library's events stop");
  require(same_repeats(ours->repeated_keys, repeats.found), "the repeated keys at both levels differ");
  for (const NoteRepeats notes :
       {NoteRepeats{}, NoteRepeats{.top_level = true}, NoteRepeats{.one_level_down = true}}) {
    const auto at_some = common::json_text::read(rewrite, notes);
    require(at_some.has_value(), "a reading that notes fewer levels refuses the text");
    require(same_repeats(at_some->repeated_keys, at_levels(repeats.found, notes)),
            "the repeated keys at one level or none differ");
  }
  return 0;
}
