#pragma once
// JSON texts nested far deeper than any real file. The parser takes them; its DOM builder
// copies a member whole (recursively) when the object around it grows, so a deep member
// with more members after it overflows the stack of a reader without a depth bound.
#include <string>

namespace stress {

// `levels` arrays, one inside the other, the innermost holding `inner`: "[[[]]]" for 3.
inline std::string nested_arrays(int levels, const std::string& inner = "") {
  const auto n = static_cast<std::size_t>(levels);
  return std::string(n, '[') + inner + std::string(n, ']');
}

// `levels` objects, each the only member "a" of the one around it, the innermost holding
// null: {"a":{"a":null}} for 2.
inline std::string nested_objects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  return text + "null" + std::string(static_cast<std::size_t>(levels), '}');
}

}  // namespace stress
