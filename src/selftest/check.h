#pragma once
// What a check is, and how it fails.
//
// A check is a function without arguments that fails by throwing: a failed requirement
// throws CheckFailure, a fatal stop throws platform::FatalStop; the runner catches either
// and records the check as failed. Checks are defined at the end of their module's file:
//
//   KIV_CHECK(parses_new_alarm_with_message_file) {
//     selftest::require_eq(got, want, "message");
//   }
//
// KIV_CHECK stands at the start of its line. The descriptor takes the file and line from
// where the macro is written, and a test holds them to the sources.
#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "platform/text.h"

namespace selftest {

// A check's body and where it is defined.
struct Check {
  void (*body)();
  const char* file;  // relative to the project root
  unsigned line;
};

// Every descriptor's start column, the same for every check of the table. It is a fixed
// value of the descriptor, not read from the source: after "KIV_CHECK(" a check's own
// name stands at column 11.
inline constexpr unsigned CHECK_NAME_COLUMN = 8;

// Shared entry of the checks that compare constants only: the comparisons are
// static_asserts next to the check, so at run time there is nothing left to do.
inline void constants_hold() {}

class CheckFailure : public std::exception {
 public:
  CheckFailure(std::string message, std::source_location where)
      : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  // The whole message: what() ends at the first NUL, this does not.
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

[[noreturn]] inline void fail(std::string message,
                              std::source_location where = std::source_location::current()) {
  throw CheckFailure(std::move(message), where);
}

inline void require(bool condition, std::string_view message,
                    std::source_location where = std::source_location::current()) {
  if (!condition) fail(std::string(message), where);
}

// How a value is shown in a failure message: texts in their quoted form, numbers as
// decimals, optionals as Some(..)/None, a std::error_code by its message, and any type
// with an ADL debug_text(x), which is how every error value of ours is shown.
template <class T>
std::string show(const T& value);

namespace detail {
template <class T>
concept HasDebugText = requires(const T& v) {
  { debug_text(v) } -> std::convertible_to<std::string>;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
std::string show(const T& value) {
  if constexpr (detail::HasDebugText<T>) {
    return debug_text(value);
  } else if constexpr (std::is_same_v<T, std::error_code>) {
    return value.message();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return platform::text::quoted(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return platform::text::quoted(std::string_view(&value, 1));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (detail::is_optional<T>::value) {
    return value ? "Some(" + show(*value) + ")" : std::string("None");
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return "None";
  } else {
    return "<value>";
  }
}

// Equality requirement: the failure shows the message and both values.
template <class A, class B>
void require_eq(const A& left, const B& right, std::string_view message = {},
                std::source_location where = std::source_location::current()) {
  if (left == right) return;
  std::string text(message);
  if (!text.empty()) text += "\n";
  text += "  left: " + show(left) + "\n right: " + show(right);
  fail(std::move(text), where);
}

// Unwraps a std::expected the check requires to hold a value.
template <class E>
decltype(auto) require_ok(E&& result, std::string_view what,
                          std::source_location where = std::source_location::current()) {
  if (!result.has_value()) fail(std::string(what) + ": " + show(result.error()), where);
  if constexpr (std::is_void_v<typename std::remove_cvref_t<E>::value_type>)
    return;
  else
    return *std::forward<E>(result);
}

}  // namespace selftest

// The descriptor's line is where the macro is written, so it is computed, never typed in.
// clang-format off
#define KIV_CHECK(name)                                                                            \
  static void name##_body();                                                                       \
  extern const ::selftest::Check name;                                                             \
  const ::selftest::Check name{&name##_body, __FILE__, __LINE__};                                  \
  static void name##_body()

// A check whose comparisons are static_asserts beside it; its body is the shared empty one.
#define KIV_CONST(name)                                                                            \
  extern const ::selftest::Check name;                                                             \
  const ::selftest::Check name{&::selftest::constants_hold, __FILE__, __LINE__}
// clang-format on
