#include "common/json_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>

#include "platform/text.h"

namespace common::json_text {
namespace {

// The members of an object in their order, as the document type keeps them.
using Members = Json::object_t::Container;

// A member of a wide object while it is read. The document's own vector copies every key
// and value each time it grows (its keys are const, so they cannot be moved); a deque of
// these keeps each member where it is as more come, and they move into the document once,
// when the object ends. The key is a view of the text, or of a copy of its own where the
// text holds it escaped.
struct WideMember {
  std::string_view key;
  Json value;
};
using WideMembers = std::deque<WideMember>;

// An object of up to this many members finds a key by looking at each; a wider one keeps
// an index of its keys.
constexpr std::size_t SCAN_MEMBERS = 16;

std::string_view what(ErrorCode code) {
  switch (code) {
    case ErrorCode::byte_order_mark: return "byte order mark before the document";
    case ErrorCode::expected_value: return "expected a value";
    case ErrorCode::expected_key: return "expected a key";
    case ErrorCode::expected_colon: return "expected ':'";
    case ErrorCode::expected_comma_or_end_of_array: return "expected ',' or ']'";
    case ErrorCode::expected_comma_or_end_of_object: return "expected ',' or '}'";
    case ErrorCode::unclosed: return "unexpected end of the text";
    case ErrorCode::trailing_text: return "only white space may follow the value";
    case ErrorCode::unterminated_string: return "the string does not end";
    case ErrorCode::control_character: return "control character in a string";
    case ErrorCode::invalid_utf8: return "the string is not UTF-8";
    case ErrorCode::unknown_escape: return "unknown escape";
    case ErrorCode::expected_hex_digit: return "expected four hexadecimal digits";
    case ErrorCode::expected_fraction_digit: return "expected a digit after the decimal point";
    case ErrorCode::expected_exponent_digit: return "expected a digit in the exponent";
    case ErrorCode::too_deep: return "nested too deep";
  }
  return "unknown error";
}

// The keys of a wide object's members in an order of their own, each entry a member's
// place, in a tree of wide nodes (a B-tree): a key is found in as many steps as the
// logarithm of the width, whatever the keys are, and each step searches one node whose
// entries lie side by side and hold the start of their keys. A key costs a visit or two to
// memory beyond the cache, where a binary tree takes one for each of some twenty levels.
class OrderedKeys {
 public:
  explicit OrderedKeys(const WideMembers& members) : members_(members) {}

  // The place of the member whose key is that of member `i`: `i` itself, entered here, when
  // the key is new.
  std::size_t insert(std::size_t i) {
    const Entry entry = entry_of(i);
    if (!root_) root_ = &new_node(true);
    if (root_->count == CAPACITY) {
      Node& root = new_node(false);
      root.children[0] = root_;
      root_ = &root;
      split(root, 0);
    }
    // Each full node on the way down is split before it is entered, so that there is room
    // for the entry in the leaf where it goes, and for the middle entry of a split above it.
    for (Node* node = root_;;) {
      std::size_t at = lower_bound(*node, entry);
      if (at < node->count && compare(node->entries[at], entry) == 0) return node->entries[at].place;
      if (node->leaf) {
        std::copy_backward(node->entries.begin() + at, node->entries.begin() + node->count,
                           node->entries.begin() + node->count + 1);
        node->entries[at] = entry;
        ++node->count;
        return i;
      }
      if (node->children[at]->count == CAPACITY) {
        split(*node, at);
        const int order = compare(node->entries[at], entry);
        if (order == 0) return node->entries[at].place;
        if (order < 0) ++at;
      }
      node = node->children[at];
    }
  }

 private:
  struct Entry {
    std::uint64_t head;  // the key's first eight bytes, the first one highest, zeros after the end
    std::size_t size;
    std::size_t place;
  };

  // The entries of a node; a full one is split into two of HALF around its middle entry.
  static constexpr std::size_t CAPACITY = 31;
  static constexpr std::size_t HALF = CAPACITY / 2;

  struct Node {
    bool leaf = true;
    std::size_t count = 0;
    std::array<Entry, CAPACITY> entries;
    std::array<Node*, CAPACITY + 1> children;  // in an inner node: before each entry, and after the last
  };

  Node& new_node(bool leaf) {
    Node& node = nodes_.emplace_back();
    node.leaf = leaf;
    return node;
  }

  Entry entry_of(std::size_t place) const {
    const std::string_view key = members_[place].key;
    std::uint64_t head = 0;
    for (std::size_t k = 0; k < sizeof head; ++k)
      head = head << 8 | (k < key.size() ? static_cast<unsigned char>(key[k]) : 0u);
    return {head, key.size(), place};
  }

  // The order of the keys, if not the alphabetical one: by their heads, then their sizes,
  // then their bytes after the head. Below zero where `a` comes first, zero for one key.
  int compare(const Entry& a, const Entry& b) const {
    if (a.head != b.head) return a.head < b.head ? -1 : 1;
    if (a.size != b.size) return a.size < b.size ? -1 : 1;
    if (a.size <= sizeof a.head) return 0;
    return members_[a.place].key.substr(sizeof a.head).compare(members_[b.place].key.substr(sizeof b.head));
  }

  // Where in `node` the first entry that does not come before `entry` stands.
  std::size_t lower_bound(const Node& node, const Entry& entry) const {
    std::size_t low = 0, high = node.count;
    while (low < high) {
      const std::size_t middle = (low + high) / 2;
      if (compare(node.entries[middle], entry) < 0)
        low = middle + 1;
      else
        high = middle;
    }
    return low;
  }

  // Splits the full child `at` of `parent`, which is not full: the child keeps the entries
  // before its middle one, a new node takes those after it, and the middle one moves up.
  void split(Node& parent, std::size_t at) {
    Node& left = *parent.children[at];
    Node& right = new_node(left.leaf);
    std::copy(left.entries.begin() + HALF + 1, left.entries.end(), right.entries.begin());
    if (!left.leaf) std::copy(left.children.begin() + HALF + 1, left.children.end(), right.children.begin());
    right.count = left.count = HALF;
    std::copy_backward(parent.entries.begin() + at, parent.entries.begin() + parent.count,
                       parent.entries.begin() + parent.count + 1);
    std::copy_backward(parent.children.begin() + at + 1, parent.children.begin() + parent.count + 1,
                       parent.children.begin() + parent.count + 2);
    parent.entries[at] = left.entries[HALF];
    parent.children[at + 1] = &right;
    ++parent.count;
  }

  const WideMembers& members_;
  std::deque<Node> nodes_;  // every node of the tree, each where it was made
  Node* root_ = nullptr;
};

// The members of a wide object by their keys, each entry a member's place. While each key
// comes after the one before it, bytewise (as a program that writes a sorted map writes
// them), no key can repeat an earlier one and nothing is kept. From the first key out of
// that order on, a table of open addressing finds a key in a probe or two. Each slot holds
// 32 bits of its key's hash beside the place: they choose the slot, and a probe reads the
// member's key only when they agree, so that a key costs one visit to memory beyond the
// cache; a table twice as large is filled from the smaller one front to back. The standard
// library's hash has a fixed seed, so keys can be made that all share one value, and each
// would be compared with every other one: when the probes cost more than a few for each
// key, the index turns into the ordered one above, whatever the keys are.
class KeyIndex {
 public:
  explicit KeyIndex(const WideMembers& members) : members_(members) {
    for (std::size_t i = 0; i < members.size(); ++i) insert(i);
  }

  // The place of the member whose key is that of member `i`, the last one: `i` itself when
  // the key is new.
  std::size_t insert(std::size_t i) {
    if (in_order_) {
      if (i == 0 || members_[i - 1].key < members_[i].key) return i;
      in_order_ = false;
    }
    if (!ordered_) {
      if (const auto place = hashed(i)) return *place;
      order(i);
    }
    return ordered_->insert(i);
  }

  // Lets go of the index's memory.
  void clear() {
    slots_ = std::vector<Slot>();  // not = {}, which would keep the memory
    ordered_.reset();
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;    // the high half of the key's hash
    std::uint32_t place = 0;  // the member's place plus one; 0 where the slot is empty
  };

  // The table takes up to this many keys, at most half of its slots.
  static constexpr std::size_t MAX_HASHED = std::size_t{1} << 31;

  static std::uint32_t tag_of(std::string_view key) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>()(key) >> 32);
  }
  // The slot where a search for the tag begins: its high bits, as many as the table needs.
  std::size_t home(std::uint32_t tag) const { return tag >> (32 - std::countr_zero(slots_.size())); }

  // The place through the table; nothing once the probes have cost too much.
  std::optional<std::size_t> hashed(std::size_t i) {
    if (i >= MAX_HASHED) return std::nullopt;
    if (2 * (i + 1) > slots_.size() && !grow(i)) return std::nullopt;
    const std::string_view key = members_[i].key;
    const std::uint32_t tag = tag_of(key);
    ++lookups_;
    for (std::size_t s = home(tag);; s = (s + 1) & (slots_.size() - 1)) {
      const Slot slot = slots_[s];
      if (slot.place == 0) {
        slots_[s] = {tag, static_cast<std::uint32_t>(i + 1)};
        return i;
      }
      if (!probed()) return std::nullopt;
      if (slot.tag == tag && members_[slot.place - 1].key == key) return slot.place - 1;
    }
  }

  // A table large enough for the members before `i` and one more, whose keys differ: filled
  // from the smaller table in the order of its slots, or from the members when there is
  // none. False once the probes have cost too much.
  bool grow(std::size_t i) {
    std::size_t size = std::max<std::size_t>(64, slots_.size());
    while (size < 2 * (i + 1)) size *= 2;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
    const auto put = [this](Slot slot) {
      ++lookups_;
      std::size_t s = home(slot.tag);
      for (; slots_[s].place != 0; s = (s + 1) & (slots_.size() - 1))
        if (!probed()) return false;
      slots_[s] = slot;
      return true;
    };
    if (old.empty()) {
      for (std::size_t place = 0; place < i; ++place)
        if (!put({tag_of(members_[place].key), static_cast<std::uint32_t>(place + 1)})) return false;
    } else {
      for (const Slot slot : old)
        if (slot.place != 0 && !put(slot)) return false;
    }
    return true;
  }

  // Counts a probe that met a taken slot: false once they number more than a few for each
  // lookup, which keys that the hash spreads never reach.
  bool probed() { return ++probes_ <= 4 * lookups_ + 1024; }

  // Turns to the ordered index, of the members before `i`.
  void order(std::size_t i) {
    slots_ = std::vector<Slot>();
    ordered_.emplace(members_);
    for (std::size_t place = 0; place < i; ++place) ordered_->insert(place);
  }

  const WideMembers& members_;
  bool in_order_ = true;
  std::vector<Slot> slots_;
  std::size_t lookups_ = 0;
  std::size_t probes_ = 0;
  std::optional<OrderedKeys> ordered_;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// Whether `bytes` begin a UTF-8 character and end inside it: a lead byte and fewer
// continuation bytes than it asks for, each in the range that a well-formed sequence allows
// there (no overlong form, no surrogate, nothing beyond U+10FFFF).
bool ends_inside_a_character(std::string_view bytes) {
  if (bytes.empty()) return false;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  if (bytes.size() >= length) return false;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return false;
  }
  return true;
}

// Where the first sequence that is not UTF-8 begins in `bytes`, which hold one.
std::size_t first_invalid_utf8(std::string_view bytes) {
  std::size_t valid = 0;
  bool found = false;
  (void)platform::text::rewrite_code_points(bytes, [&](std::optional<char32_t> c, std::string_view sequence) {
    found = found || !c;
    if (!found) valid += sequence.size();
    return std::optional<std::string>();
  });
  return valid;
}

// Reads one text by the grammar, to its end, with a stack of one bit per open container,
// so that depth costs no call stack. What it meets it tells the sink (the document builder
// below, or a caller's Visitor, with the same members). A container whose contents the
// sink does not ask for, a member value that it does not ask for and everything nested
// deeper than MAX_DEPTH are read untold: checked as closely, but nothing is made of them.
// Beyond the bound the rest of the text is still read, so that a deep text is told apart
// from a malformed one.
template <class Sink>
class Reader {
 public:
  Reader(std::string_view text, Sink& sink) : text_(text), sink_(sink) {}

  std::expected<void, ReadError> run() {
    if (text_.starts_with(UTF8_BOM)) return std::unexpected(ReadError{ErrorCode::byte_order_mark, 0});
    if (!document()) return std::unexpected(*error_);
    if (too_deep_at_) return std::unexpected(ReadError{ErrorCode::too_deep, *too_deep_at_});
    return {};
  }

 private:
  bool fail(ErrorCode code) { return fail_at(code, pos_); }
  bool fail_at(ErrorCode code, std::size_t offset) {
    error_ = ReadError{code, offset};
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool next_is_digit() const { return pos_ < text_.size() && is_digit(text_[pos_]); }
  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  // Whether the sink hears of the next value: every open container is one whose contents
  // it asked for, and no bound has been passed.
  bool telling() const { return told_ == open_.size() && !too_deep_at_; }

  bool document() {
    skip_space();
    if (!value(telling())) return false;
    while (!open_.empty()) {
      skip_space();
      if (at_end()) return fail(ErrorCode::unclosed);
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
        return fail(object ? ErrorCode::expected_comma_or_end_of_object
                           : ErrorCode::expected_comma_or_end_of_array);
      }
      bool tell = telling();
      if (object && !member(tell)) return false;
      if (!value(tell)) return false;
    }
    skip_space();
    if (!at_end()) return fail(ErrorCode::trailing_text);
    return true;
  }

  // One value, told or not. A container is opened here and read by the loop of document().
  bool value(bool tell) {
    if (at_end()) return fail(ErrorCode::expected_value);
    switch (text_[pos_]) {
      case '{': return open(tell, true);
      case '[': return open(tell, false);
      case '"': {
        std::string_view content;
        if (!string(tell ? &content : nullptr)) return false;
        if (tell) sink_.string(content);
        return true;
      }
      case 't': return literal("true", tell, Json(true));
      case 'f': return literal("false", tell, Json(false));
      case 'n': return literal("null", tell, Json(nullptr));
      default: return number(tell);
    }
  }

  bool open(bool tell, bool object) {
    const std::size_t at = pos_++;
    open_.push_back(object);
    just_opened_ = true;
    if (open_.size() > static_cast<std::size_t>(MAX_DEPTH)) {
      if (!too_deep_at_) too_deep_at_ = at;
      return true;
    }
    if (tell && (object ? sink_.begin_object() : sink_.begin_array())) ++told_;
    return true;
  }

  void close() {
    if (told_ == open_.size()) {
      sink_.end();
      --told_;
    }
    open_.pop_back();
    just_opened_ = false;
  }

  bool literal(std::string_view word, bool tell, Json v) {
    for (const char c : word) {
      if (!next_is(c)) return fail(ErrorCode::expected_value);
      ++pos_;
    }
    if (tell) sink_.scalar(std::move(v));
    return true;
  }

  // A key and its colon; `tell` becomes whether the sink asks for the member's value.
  bool member(bool& tell) {
    if (!next_is('"')) return fail(ErrorCode::expected_key);
    std::string_view key;
    if (!string(tell ? &key : nullptr)) return false;
    skip_space();
    if (!next_is(':')) return fail(ErrorCode::expected_colon);
    ++pos_;
    skip_space();
    if (tell) tell = sink_.key(key);
    return true;
  }

  // A string at its opening quote. Its content goes to `out` when there is one: a view of
  // the text where the string holds no escape, else of its unescaped copy.
  bool string(std::string_view* out) {
    const std::size_t start = ++pos_;
    bool escaped = false;
    for (;;) {
      const std::size_t run = pos_;
      unsigned char high_bits = 0;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high_bits |= c;
        ++pos_;
      }
      // A run ends at an ASCII byte, where a UTF-8 sequence must have ended too: the string
      // is UTF-8 when each run is, and the first bad sequence is found in the text's order.
      // A text that ends inside a character ends too soon, as one that ends after it does.
      const std::string_view bytes = text_.substr(run, pos_ - run);
      if ((high_bits & 0x80) != 0 && !platform::text::is_valid_utf8(bytes)) {
        const std::size_t bad = first_invalid_utf8(bytes);
        if (at_end() && ends_inside_a_character(bytes.substr(bad)))
          return fail(ErrorCode::unterminated_string);
        return fail_at(ErrorCode::invalid_utf8, run + bad);
      }
      if (out && escaped) scratch_.append(bytes);
      if (at_end()) return fail(ErrorCode::unterminated_string);
      if (text_[pos_] == '"') break;
      if (text_[pos_] != '\\') return fail(ErrorCode::control_character);
      if (out && !escaped) {
        escaped = true;
        scratch_.assign(text_.substr(start, pos_ - start));
      }
      if (!escape(out ? &scratch_ : nullptr)) return false;
    }
    if (out) *out = escaped ? std::string_view(scratch_) : text_.substr(start, pos_ - start);
    ++pos_;
    return true;
  }

  // Four hexadecimal digits at `at`, if they stand there.
  std::optional<std::uint32_t> hex4_at(std::size_t at) const {
    std::uint32_t unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int digit = i < text_.size() ? hex_digit(text_[i]) : -1;
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return unit;
  }

  // One escape at its backslash, unescaped into `out` when there is one. A surrogate that
  // is not half of a pair becomes U+FFFD.
  bool escape(std::string* out) {
    ++pos_;
    if (at_end()) return fail(ErrorCode::unterminated_string);
    char simple = 0;
    switch (text_[pos_]) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail(ErrorCode::unknown_escape);
    }
    ++pos_;
    if (simple != 0) {
      if (out) *out += simple;
      return true;
    }
    const auto unit = hex4_at(pos_);
    if (!unit) {
      while (!at_end() && hex_digit(text_[pos_]) >= 0) ++pos_;
      return fail(ErrorCode::expected_hex_digit);
    }
    pos_ += 4;
    std::uint32_t code_point = *unit;
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      const auto low = text_.substr(pos_, 2) == "\\u" ? hex4_at(pos_ + 2) : std::nullopt;
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        pos_ += 6;
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
      } else {
        code_point = 0xFFFD;
      }
    } else if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
      code_point = 0xFFFD;
    }
    if (out) append_utf8(*out, code_point);
    return true;
  }

  // A number of any size: an integer that fits the document's 64-bit integers is one; any
  // other number is a double, ±infinity beyond the double's range, ±0 below it.
  bool number(bool tell) {
    const std::size_t start = pos_;
    const bool negative = next_is('-');
    if (negative) ++pos_;
    if (!next_is_digit()) return fail(ErrorCode::expected_value);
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
      if (!next_is_digit()) return fail(ErrorCode::expected_fraction_digit);
      while (next_is_digit()) ++pos_;
    }
    std::size_t exponent = pos_;
    if (next_is('e') || next_is('E')) {
      integral = false;
      exponent = ++pos_;
      if (next_is('+') || next_is('-')) ++pos_;
      if (!next_is_digit()) return fail(ErrorCode::expected_exponent_digit);
      while (next_is_digit()) ++pos_;
    }
    if (!tell) return true;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral && negative) {
      std::int64_t n = 0;
      if (std::from_chars(first, last, n).ec == std::errc()) {
        sink_.scalar(Json(n));
        return true;
      }
    } else if (integral) {
      std::uint64_t n = 0;
      if (std::from_chars(first, last, n).ec == std::errc()) {
        sink_.scalar(Json(n));
        return true;
      }
    }
    double d = 0;
    if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range)
      d = out_of_range(negative, text_.substr(digits, integer_end - digits), exponent);
    sink_.scalar(Json(d));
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
  Sink& sink_;
  std::size_t pos_ = 0;
  std::vector<bool> open_;  // every open container, innermost last: true for an object
  std::size_t told_ = 0;    // how many of them, from the outermost, the sink hears of
  bool just_opened_ = false;
  std::optional<std::size_t> too_deep_at_;  // the first bracket that opened too deep
  std::string scratch_;                     // the content of a string that holds escapes
  std::optional<ReadError> error_;
};

// Builds the whole document that the reader tells it, noting repeated keys where asked.
class DocumentBuilder {
 public:
  DocumentBuilder(std::string_view text, NoteRepeats notes) : text_(text), notes_(notes) {}

  bool begin_array() {
    open(Json::array());
    return true;
  }
  bool begin_object() {
    open(Json::object());
    return true;
  }
  void end() {
    if (Frame& frame = frames_.back(); frame.wide) {
      Wide& wide = *frame.wide;
      wide.index.clear();  // first, so that the index and the document's members are never held at once
      Members& members = frame.container->get_ref<Json::object_t&>();
      members.reserve(wide.members.size());
      // The copies stand in the order of the members whose keys they hold.
      auto copy = wide.copies.begin();
      for (auto& [key, value] : wide.members) {
        if (in_text(key))
          members.emplace_back(key, std::move(value));
        else
          members.emplace_back(std::move(*copy++), std::move(value));
      }
    }
    frames_.pop_back();
  }
  bool key(std::string_view key) {
    place_member(key);
    return true;
  }
  void string(std::string_view text) { slot() = Json::string_t(text); }
  void scalar(Json&& value) { slot() = std::move(value); }

  Document take() { return std::move(document_); }

 private:
  // A wide object's members while it is read, and their index.
  struct Wide {
    explicit Wide(Members& narrow) : members(taken(narrow)), index(members) {}
    WideMembers taken(Members& narrow) {
      WideMembers taken;
      for (auto& [key, value] : narrow) taken.push_back({copies.emplace_back(key), std::move(value)});
      narrow.clear();
      return taken;
    }
    std::deque<std::string> copies;  // the keys that are no view of the text, in the members' order
    WideMembers members;
    KeyIndex index;
  };

  // An open array or object.
  struct Frame {
    Json* container = nullptr;
    bool object = false;
    Json* member = nullptr;      // in an object: the value of the member being read
    std::size_t current = 0;     // and its place
    std::unique_ptr<Wide> wide;  // for a wide object
    std::vector<bool> noted;     // the top-level object: the members whose repeat is noted
    bool noted_one = false;      // an object one level down: its first repeat is noted
  };

  // Whether a key is a view of the text, as the reader tells a key that holds no escape;
  // one that does is a view of the reader's own copy, which lasts only for the call.
  bool in_text(std::string_view key) const {
    const std::less<const char*> before;
    return !before(key.data(), text_.data()) && !before(text_.data() + text_.size(), key.data() + key.size());
  }

  static std::string_view key_at(const Frame& frame, std::size_t place) {
    if (frame.wide) return frame.wide->members[place].key;
    return static_cast<const Members&>(frame.container->get_ref<const Json::object_t&>())[place].first;
  }

  // Where the value that begins now goes.
  Json& slot() {
    if (frames_.empty()) return document_.value;
    Frame& frame = frames_.back();
    if (frame.object) return *frame.member;
    return frame.container->get_ref<Json::array_t&>().emplace_back();
  }

  void open(Json&& container) {
    Json& at = slot();
    at = std::move(container);
    Frame& frame = frames_.emplace_back();
    frame.container = &at;
    frame.object = at.is_object();
  }

  // The member for `key` in the innermost object: a new one at the end, or for a key that
  // repeats the first one, whose value the new one replaces.
  void place_member(std::string_view key) {
    Frame& frame = frames_.back();
    std::size_t place = 0;
    if (frame.wide) {
      Wide& wide = *frame.wide;
      const std::size_t end = wide.members.size();
      const bool viewed = in_text(key);
      wide.members.push_back({viewed ? key : std::string_view(wide.copies.emplace_back(key)), Json()});
      place = wide.index.insert(end);
      if (place != end) {
        wide.members.pop_back();
        if (!viewed) wide.copies.pop_back();
        note_repeat(frame, place);
      }
      frame.member = &wide.members[place].value;
    } else {
      Members& members = frame.container->get_ref<Json::object_t&>();
      const std::size_t end = members.size();
      while (place < end && members[place].first != key) ++place;
      if (place != end) {
        note_repeat(frame, place);
      } else {
        members.emplace_back(Json::string_t(key), Json());
        if (members.size() > SCAN_MEMBERS) frame.wide = std::make_unique<Wide>(members);
      }
      frame.member = frame.wide ? &frame.wide->members[place].value : &members[place].second;
    }
    frame.current = place;
  }

  void note_repeat(Frame& frame, std::size_t place) {
    if (frames_.size() == 1 && notes_.top_level) {
      if (frame.noted.size() <= place) frame.noted.resize(place + 1);
      if (frame.noted[place]) return;
      frame.noted[place] = true;
      document_.repeated_keys.push_back({Json::json_pointer(), std::string(key_at(frame, place))});
    } else if (frames_.size() == 2 && notes_.one_level_down && !frame.noted_one) {
      frame.noted_one = true;
      const Frame& top = frames_.front();
      Json::json_pointer where;
      if (top.object)
        where /= std::string(key_at(top, top.current));
      else
        where /= top.container->size() - 1;
      document_.repeated_keys.push_back({std::move(where), std::string(key_at(frame, place))});
    }
  }

  std::string_view text_;
  NoteRepeats notes_;
  std::vector<Frame> frames_;  // the open containers, innermost last
  Document document_;
};

}  // namespace

std::string ReadError::description() const {
  const std::string at = "at byte " + std::to_string(offset);
  if (code == ErrorCode::too_deep) return "nested deeper than " + std::to_string(MAX_DEPTH) + " levels " + at;
  return "malformed JSON " + at + ": " + std::string(what(code));
}

std::expected<Document, ReadError> read(std::string_view text, NoteRepeats notes) {
  DocumentBuilder builder(text, notes);
  if (auto done = Reader<DocumentBuilder>(text, builder).run(); !done) return std::unexpected(done.error());
  return builder.take();
}

std::optional<Json> parse(std::string_view text) {
  auto document = read(text);
  if (!document) return std::nullopt;
  return std::move(document->value);
}

std::expected<void, ReadError> visit(std::string_view text, Visitor& visitor) {
  return Reader<Visitor>(text, visitor).run();
}

}  // namespace common::json_text
