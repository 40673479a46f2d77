/*
 * Checks perch ids against one character rule and a length bound, and reports a refused id as an
 * InvalidId holding its bytes, which debug_text turns into a quoted message. Two self-checks run
 * sample ids that should pass and fail.
 */
#include "common/id_validate.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"

namespace common::id_validate {
namespace {

bool accepted(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// An empty or over-long id is refused before any byte is looked at.
std::expected<void, InvalidId> validate_id(std::string_view id) {
  // Bytes outside ASCII are never accepted, so checking byte by byte refuses every
  // non-ASCII character.
  if (id.empty() || id.size() > MAX_ID_LEN || !std::all_of(id.begin(), id.end(), accepted))
    return std::unexpected(InvalidId{std::string(id)});
  return {};
}

std::string debug_text(const InvalidId& error) {
  return "invalid perch id " + platform::text::quoted(error.id);
}

}  // namespace common::id_validate

namespace common::id_validate::tests {

KIV_CHECK(accepts_reasonable_ids) {
  for (std::string_view id : {"alpha", "alpha-1", "a_b_c", "A1", "tovarik", "X-Y-Z-9"})
    selftest::require(validate_id(id).has_value(), std::string(id) + " should pass");
}

KIV_CHECK(rejects_hostile_ids) {
  std::vector<std::string> hostile{"", "../x"};
  // Each separator sits between two accepted bytes, so only the separator itself can cause
  // refusal. The brace form keeps '\0' as a real middle byte, giving three bytes.
  for (char separator : {'/', '\\', ' ', ';', '|', '&', '$', '`', '"', '\'', '.', '\n', '\0'})
    hostile.push_back(std::string{'a', separator, 'b'});
  for (const auto& id : hostile)
    selftest::require(!validate_id(id).has_value(), platform::text::quoted(id) + " should fail");
  // 65 is one past MAX_ID_LEN, the shortest length refused by size alone.
  selftest::require(!validate_id(std::string(65, 'x')).has_value(), "65 chars should fail");
}

}  // namespace common::id_validate::tests
