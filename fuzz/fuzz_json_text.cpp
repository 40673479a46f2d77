// kiv's JSON reader against the JSON library's own parser: on every input both take they
// must give the same document and the same repeated keys; where only one takes it, the
// text must hold what the two are known to treat differently.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"

namespace {

using common::json_text::Json;

// The repeated keys that kiv's reader notes, found through the library's parser events:
// each repeated key of the top-level object once, and the first one of each object
// directly inside the top-level value.
class Repeats final : public nlohmann::json_sax<Json> {
 public:
  std::vector<common::json_text::RepeatedKey> found;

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

bool holds_infinity(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_number_float() && std::isinf(v->get<double>())) return true;
    if (v->is_structured())
      for (const auto& child : *v) pending.push_back(&child);
  }
  return false;
}

// A \u escape of a surrogate, paired or not; escaped backslashes not told apart.
bool holds_surrogate_escape(std::string_view text) {
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1))
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[at + 3]) != std::string_view::npos)
      return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = common::json_text::read(text, {.top_level = true, .one_level_down = true});
  // The library builds and copies documents recursively: it is only asked about texts
  // that nest no deeper than our bound.
  if (bracket_depth(text) > static_cast<std::size_t>(common::json_text::MAX_DEPTH)) return 0;
  if (!ours && ours.error().refusal() == common::json_text::Refusal::beyond_bounds) __builtin_trap();

  const Json theirs = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (theirs.is_discarded()) {
    // The library refuses numbers beyond a double and lone surrogates; we take them.
    if (ours && !holds_infinity(ours->value) && !holds_surrogate_escape(text)) __builtin_trap();
    return 0;
  }
  if (!ours) {
    // The library skips a byte order mark and stops at a NUL; we refuse both.
    if (!text.starts_with(common::json_text::UTF8_BOM) && text.find('\0') == std::string_view::npos)
      __builtin_trap();
    return 0;
  }
  if (ours->value != theirs || ours->value.dump() != theirs.dump()) __builtin_trap();
  Repeats repeats;
  if (!Json::sax_parse(text.begin(), text.end(), &repeats)) __builtin_trap();
  if (repeats.found.size() != ours->repeated_keys.size()) __builtin_trap();
  for (std::size_t i = 0; i < repeats.found.size(); ++i)
    if (repeats.found[i].object != ours->repeated_keys[i].object ||
        repeats.found[i].key != ours->repeated_keys[i].key)
      __builtin_trap();
  return 0;
}
