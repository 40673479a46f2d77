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

// `levels` objects, each the only member "a" of the one around it, the innermost holding
// the key "k" over and over, so that the whole text is about `bytes` long.
inline std::string nested_repeated_keys(int levels, std::size_t bytes) {
  const auto n = static_cast<std::size_t>(levels);
  std::string text;
  text.reserve(bytes + 16);
  for (std::size_t i = 0; i < n; ++i) text += R"({"a":)";
  text += R"({"k":0)";
  while (text.size() + n + 1 < bytes) text += R"(,"k":0)";
  return text + "}" + std::string(n, '}');
}

}  // namespace stress
