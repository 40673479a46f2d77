#pragma once
// The one rule for perch ids: 1 to 64 ASCII letters, digits, '-' or '_'. Such an id is a
// safe single file-name component and database key.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "selftest/check.h"

namespace common::id_validate {

inline constexpr std::size_t MAX_ID_LEN = 64;

// A refused id, byte for byte.
struct InvalidId {
  std::string id;
  bool operator==(const InvalidId&) const = default;
};

// "invalid perch id " and the refused id in its quoted form.
std::string debug_text(const InvalidId& error);

std::expected<void, InvalidId> validate_id(std::string_view id);

}  // namespace common::id_validate

namespace common::id_validate::tests {
extern const selftest::Check accepts_reasonable_ids;
extern const selftest::Check rejects_hostile_ids;
}  // namespace common::id_validate::tests
