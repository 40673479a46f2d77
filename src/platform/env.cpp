/*
 * Wraps getenv, setenv and unsetenv so that each call checks the name, copies the views into
 * NUL-terminated strings, and runs under one process-wide mutex, which lock() also hands out.
 * Reads drop values that are not UTF-8. Writes report a bad name or an embedded NUL as
 * invalid_argument, and a C library failure as its errno.
 */
#include "platform/env.h"

#include <cerrno>
#include <cstdlib>

#include "platform/fd.h"
#include "platform/text.h"

namespace platform::env {
namespace {

// A function-local static exists from its first use, even when that use comes from another file's
// static initialiser.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::unique_lock<std::mutex> lock() { return std::unique_lock(env_mutex()); }

std::optional<std::string> get(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  std::string key(name);
  auto held = lock();
  // The value is copied into text while the lock is still held, so the pointer getenv returned is
  // never read after another thread's setenv.
  const char* value = ::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::expected<void, std::error_code> set(std::string_view name, std::string_view value) {
  if (!valid_name(name) || value.find('\0') != std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string key(name), val(value);
  auto held = lock();
  // The third argument 1 replaces a value that is already set.
  if (::setenv(key.c_str(), val.c_str(), 1) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> remove(std::string_view name) {
  if (!valid_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string key(name);
  auto held = lock();
  if (::unsetenv(key.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace platform::env
