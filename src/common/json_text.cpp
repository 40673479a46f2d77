#include "common/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_set>

#include "platform/text.h"

namespace common::json_text {
namespace {

// The members of an object in their order, as the document type keeps them.
using Members = Json::object_t::Container;

// An object of up to this many members finds a key by looking at each; a wider one keeps
// an index of its keys, so that every further member costs the same however wide it grows.
constexpr std::size_t SCAN_MEMBERS = 16;

// The members of a wide object by their keys: each entry is a member's place, hashed and
// compared through the key that it names.
class KeyIndex {
 public:
  explicit KeyIndex(const Members& members) : places_(members.size() * 2, Hash{&members}, Equal{&members}) {
    for (std::size_t i = 0; i < members.size(); ++i) places_.insert(i);
  }

  // The place of the member whose key is that of member `i`: `i` itself when the key is new.
  std::size_t insert(std::size_t i) { return *places_.insert(i).first; }

 private:
  struct Hash {
    const Members* members;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>{}((*members)[i].first); }
  };
  struct Equal {
    const Members* members;
    bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first == (*members)[b].first; }
  };
  std::unordered_set<std::size_t, Hash, Equal> places_;
};

// An open array or object that is being built.
struct Frame {
  Json* container;
  std::size_t current = 0;          // in an object: the place of the member being read
  std::unique_ptr<KeyIndex> index;  // for a wide object
  std::vector<bool> noted;          // the top-level object: the members whose repeat is noted
  bool noted_one = false;           // an object one level down: its first repeat is noted
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads one document: the grammar is followed to the end of the text with a stack of one
// bit per open container, so depth costs no call stack; the containers within MAX_DEPTH
// are built as they are met. Beyond the bound nothing more is built, but the rest of the
// text is still read, so that a deep text is told apart from a malformed one.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<Document, ReadError> run() {
    if (text_.starts_with(UTF8_BOM)) return refuse(Refusal::malformed, "byte order mark before the document");
    if (!document()) return refuse(Refusal::malformed, std::move(failure_));
    if (too_deep_)
      return refuse(Refusal::beyond_bounds, "nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
    return std::move(document_);
  }

 private:
  static std::unexpected<ReadError> refuse(Refusal refusal, std::string description) {
    return std::unexpected(ReadError{refusal, std::move(description)});
  }

  bool fail(std::string_view what) {
    failure_ = "malformed JSON at byte " + std::to_string(pos_) + ": " + std::string(what);
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool next_is_digit() const { return pos_ < text_.size() && is_digit(text_[pos_]); }
  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  bool building() const { return !too_deep_; }

  bool document() {
    skip_space();
    if (!value(&document_.value)) return false;
    while (!open_.empty()) {
      skip_space();
      if (at_end()) return fail("unexpected end of the text");
      const bool object = open_.back();
      if (text_[pos_] == (object ? '}' : ']')) {
        ++pos_;
        close();
        continue;
      }
      if (just_opened_) {
        just_opened_ = false;
      } else if (text_[pos_] == ',') {
        ++pos_;
        skip_space();
      } else {
        return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
      Json* slot = nullptr;
      if (object) {
        if (!member(slot)) return false;
      } else if (building()) {
        auto& elements = frames_.back().container->get_ref<Json::array_t&>();
        slot = &elements.emplace_back();
      }
      if (!value(slot)) return false;
    }
    skip_space();
    if (!at_end()) return fail("only white space may follow the value");
    return true;
  }

  // A value into `slot`, or read and dropped when there is none. A container is opened
  // here and filled by the loop of document().
  bool value(Json* slot) {
    if (at_end()) return fail("expected a value");
    switch (text_[pos_]) {
      case '{': return open(slot, true);
      case '[': return open(slot, false);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        if (slot) *slot = std::move(text);
        return true;
      }
      case 't': return literal("true", slot, true);
      case 'f': return literal("false", slot, false);
      case 'n': return literal("null", slot, nullptr);
      default: return number(slot);
    }
  }

  bool open(Json* slot, bool object) {
    ++pos_;
    open_.push_back(object);
    just_opened_ = true;
    if (!building()) return true;
    if (open_.size() > static_cast<std::size_t>(MAX_DEPTH)) {
      too_deep_ = true;
      return true;
    }
    *slot = object ? Json::object() : Json::array();
    frames_.push_back(Frame{slot, 0, nullptr, {}, false});
    return true;
  }

  void close() {
    if (building()) frames_.pop_back();
    open_.pop_back();
    just_opened_ = false;
  }

  template <class T>
  bool literal(std::string_view word, Json* slot, T v) {
    if (text_.substr(pos_, word.size()) != word) return fail("expected a value");
    pos_ += word.size();
    if (slot) *slot = v;
    return true;
  }

  // A key, its colon, and the slot of its member (none when nothing is built).
  bool member(Json*& slot) {
    if (!next_is('"')) return fail("expected a key");
    std::string key;
    if (!string(key)) return false;
    skip_space();
    if (!next_is(':')) return fail("expected ':'");
    ++pos_;
    skip_space();
    if (building()) slot = place_member(std::move(key));
    return true;
  }

  // The member for `key` in the innermost object: a new one at the end, or for a key that
  // repeats the first one, whose value the new one replaces.
  Json* place_member(std::string&& key) {
    Frame& frame = frames_.back();
    Members& members = frame.container->get_ref<Json::object_t&>();
    const std::size_t end = members.size();
    std::size_t place = end;
    if (frame.index) {
      members.emplace_back(std::move(key), Json());
      place = frame.index->insert(end);
      if (place != end) members.pop_back();
    } else {
      for (std::size_t i = 0; i < end; ++i)
        if (members[i].first == key) {
          place = i;
          break;
        }
      if (place == end) {
        members.emplace_back(std::move(key), Json());
        if (members.size() > SCAN_MEMBERS) frame.index = std::make_unique<KeyIndex>(members);
      }
    }
    if (place != end) note_repeat(frame, place);
    frame.current = place;
    return &members[place].second;
  }

  void note_repeat(Frame& frame, std::size_t place) {
    const Members& members = frame.container->get_ref<const Json::object_t&>();
    if (frames_.size() == 1) {
      if (frame.noted.size() <= place) frame.noted.resize(members.size());
      if (frame.noted[place]) return;
      frame.noted[place] = true;
      document_.repeated_keys.push_back({Json::json_pointer(), members[place].first});
    } else if (frames_.size() == 2 && !frame.noted_one) {
      frame.noted_one = true;
      const Frame& top = frames_.front();
      Json::json_pointer where;
      if (top.container->is_array())
        where /= top.container->size() - 1;
      else
        where /=
            static_cast<const Members&>(top.container->get_ref<const Json::object_t&>())[top.current].first;
      document_.repeated_keys.push_back({std::move(where), members[place].first});
    }
  }

  // A string's content, unescaped, into `out`; the text must be UTF-8.
  bool string(std::string& out) {
    const std::size_t start = ++pos_;
    unsigned char high_bits = 0;
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high_bits |= c;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) return fail("the string does not end");
      if (text_[pos_] == '"') break;
      if (text_[pos_] != '\\') return fail("control character in a string");
      if (!escape(out)) return false;
    }
    // Escapes are ASCII, so the string's bytes are UTF-8 when its text is.
    if ((high_bits & 0x80) != 0 && !platform::text::is_valid_utf8(text_.substr(start, pos_ - start))) {
      pos_ = start;
      return fail("the string is not UTF-8");
    }
    ++pos_;
    return true;
  }

  // Four hexadecimal digits at `at`.
  std::optional<std::uint32_t> hex4(std::size_t at) const {
    if (at > text_.size() || text_.size() - at < 4) return std::nullopt;
    std::uint32_t unit = 0;
    const auto [end, ec] = std::from_chars(text_.data() + at, text_.data() + at + 4, unit, 16);
    if (ec != std::errc() || end != text_.data() + at + 4) return std::nullopt;
    return unit;
  }

  // One escape at the backslash. A surrogate that is not half of a pair becomes U+FFFD.
  bool escape(std::string& out) {
    ++pos_;
    if (at_end()) return fail("the string does not end");
    const char c = text_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: --pos_; return fail("unknown escape");
    }
    const auto unit = hex4(pos_);
    if (!unit) return fail("expected four hexadecimal digits");
    pos_ += 4;
    std::uint32_t code_point = *unit;
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      const auto low = text_.substr(pos_, 2) == "\\u" ? hex4(pos_ + 2) : std::nullopt;
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        pos_ += 6;
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
      } else {
        code_point = 0xFFFD;
      }
    } else if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
      code_point = 0xFFFD;
    }
    append_utf8(out, code_point);
    return true;
  }

  // A number of any size: an integer that fits the document's 64-bit integers is one; any
  // other number is a double, ±infinity beyond the double's range, ±0 below it.
  bool number(Json* slot) {
    const std::size_t start = pos_;
    const bool negative = next_is('-');
    if (negative) ++pos_;
    if (!next_is_digit()) return fail("expected a value");
    const std::size_t digits = pos_;
    if (next_is('0'))
      ++pos_;
    else
      while (next_is_digit()) ++pos_;
    const std::size_t integer_end = pos_;
    bool integral = true;
    if (next_is('.')) {
      integral = false;
      ++pos_;
      if (!next_is_digit()) return fail("expected a digit after the decimal point");
      while (next_is_digit()) ++pos_;
    }
    std::size_t exponent = pos_;
    if (next_is('e') || next_is('E')) {
      integral = false;
      exponent = ++pos_;
      if (next_is('+') || next_is('-')) ++pos_;
      if (!next_is_digit()) return fail("expected a digit in the exponent");
      while (next_is_digit()) ++pos_;
    }
    if (!slot) return true;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral && negative) {
      std::int64_t n = 0;
      if (std::from_chars(first, last, n).ec == std::errc()) {
        *slot = n;
        return true;
      }
    } else if (integral) {
      std::uint64_t n = 0;
      if (std::from_chars(first, last, n).ec == std::errc()) {
        *slot = n;
        return true;
      }
    }
    double d = 0;
    if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range)
      d = out_of_range(negative, text_.substr(digits, integer_end - digits), exponent);
    *slot = d;
    return true;
  }

  // A number whose value the double cannot hold: beyond its largest magnitude when the
  // first significant digit stands left of the decimal point after the exponent is applied.
  double out_of_range(bool negative, std::string_view integer_digits, std::size_t exponent) const {
    std::int64_t magnitude = 0;
    if (integer_digits != "0") {
      magnitude = static_cast<std::int64_t>(integer_digits.size());
    } else {
      std::size_t at = integer_digits.data() - text_.data() + 2;  // after "0."
      while (at < text_.size() && text_[at] == '0') {
        --magnitude;
        ++at;
      }
    }
    if (exponent < pos_) {
      const bool down = text_[exponent] == '-';
      std::int64_t e = 0;
      for (std::size_t at = exponent; at < pos_; ++at)
        if (is_digit(text_[at])) e = std::min<std::int64_t>(e * 10 + (text_[at] - '0'), 1'000'000'000'000);
      magnitude += down ? -e : e;
    }
    const double size = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -size : size;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<bool> open_;  // the open containers, innermost last: true for an object
  bool just_opened_ = false;
  bool too_deep_ = false;
  std::vector<Frame> frames_;  // the open containers that are built
  Document document_;
  std::string failure_;
};

}  // namespace

std::expected<Document, ReadError> read(std::string_view text) { return Reader(text).run(); }

std::optional<Json> parse(std::string_view text) {
  auto document = read(text);
  if (!document) return std::nullopt;
  return std::move(document->value);
}

}  // namespace common::json_text
