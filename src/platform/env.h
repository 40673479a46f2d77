#pragma once
// Process environment. glibc's getenv is not safe against a concurrent setenv, and the
// self-test runs checks on several threads that set variables while others read them,
// so every access here holds one process-wide lock.
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::env {

// The variable's text; absent when it is unset or its value is not valid UTF-8
// (a value that cannot be read as text counts as unset).
std::optional<std::string> get(std::string_view name);

// Sets or removes a variable. Fails for names that the environment cannot hold
// (empty, or containing '=' or NUL) and for values containing NUL.
std::expected<void, std::error_code> set(std::string_view name, std::string_view value);
std::expected<void, std::error_code> remove(std::string_view name);

// The lock behind every access. Other platform code that reads the environment
// indirectly (the C library's time-zone functions read TZ) takes it too.
std::unique_lock<std::mutex> lock();

}  // namespace platform::env
