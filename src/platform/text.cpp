#include "platform/text.h"

#include <cstdint>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace platform::text {
namespace {

bool needs_unicode_escape(UChar32 c) {
  if (c == ' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_SURROGATE:            // Cs
    case U_PRIVATE_USE_CHAR:     // Co
    case U_UNASSIGNED:           // Cn
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
    case U_SPACE_SEPARATOR:      // Zs
      return true;
    default: return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

void append_hex(std::string& out, const char* prefix, std::uint32_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%s%x}", prefix, static_cast<unsigned>(value));
  out += buf;
}

// Walks the bytes one code point at a time, as ICU's U8_NEXT reads them: `visit(start, end,
// c)` gets the bytes [start, end) of each, with c < 0 for an ill-formed sequence (the
// longest start of a well-formed sequence, "\xe2\x82" is one, else a single byte,
// "\xc0\xaf" is two). The walk ends early when `visit` answers false.
template <class Visit>
void walk(std::string_view bytes, Visit visit) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(i), c)) return;
  }
}

// Hands each longest well-formed run of the bytes to `well_formed` and each ill-formed
// sequence to `ill_formed`, in order.
template <class WellFormed, class IllFormed>
void for_each_run(std::string_view bytes, WellFormed well_formed, IllFormed ill_formed) {
  std::size_t run = 0;
  walk(bytes, [&](std::size_t start, std::size_t end, UChar32 c) {
    if (c >= 0) return true;
    if (start > run) well_formed(bytes.substr(run, start - run));
    ill_formed(bytes.substr(start, end - start));
    run = end;
    return true;
  });
  if (bytes.size() > run) well_formed(bytes.substr(run));
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  bool valid = true;
  walk(bytes, [&](std::size_t, std::size_t, UChar32 c) { return valid = c >= 0; });
  return valid;
}

std::string rewrite_code_points(std::string_view text, const CodePointReplacement& replace) {
  std::string out;
  out.reserve(text.size());
  walk(text, [&](std::size_t start, std::size_t end, UChar32 c) {
    const auto bytes = text.substr(start, end - start);
    const auto code_point = c < 0 ? std::nullopt : std::optional<char32_t>(static_cast<char32_t>(c));
    if (const std::optional<std::string> replacement = replace(code_point, bytes))
      out += *replacement;
    else
      out += bytes;
    return true;
  });
  return out;
}

std::string code_point_escape(char32_t c) {
  std::string out;
  append_hex(out, "\\u{", static_cast<std::uint32_t>(c));
  return out;
}

std::string quoted(std::string_view text) {
  const auto escape = [](std::optional<char32_t> c, std::string_view bytes) -> std::optional<std::string> {
    if (!c) return escape_invalid_utf8(bytes);
    switch (*c) {
      case '\\': return "\\\\";
      case '"': return "\\\"";
      case '\0': return "\\0";
      case '\t': return "\\t";
      case '\r': return "\\r";
      case '\n': return "\\n";
      default: break;
    }
    if (needs_unicode_escape(static_cast<UChar32>(*c))) return code_point_escape(*c);
    return std::nullopt;
  };
  return '"' + rewrite_code_points(text, escape) + '"';
}

std::string escape_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_run(
      bytes, [&](std::string_view run) { out.append(run); },
      [&](std::string_view sequence) {
        for (const char b : sequence) append_hex(out, "\\x{", static_cast<std::uint8_t>(b));
      });
  return out;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  // ICU counts in 32 bits; a longer text is handed back as it is. No frame or spool row
  // takes one that long, and is_valid_utf8 refuses it.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for_each_run(
      bytes, [&](std::string_view run) { out.append(run); },
      [&](std::string_view) { out.append("\xef\xbf\xbd"); });
  return out;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_leading_white_space(std::string_view text) {
  std::size_t begin = 0;
  walk(text, [&](std::size_t, std::size_t end, UChar32 c) {
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) return false;
    begin = end;
    return true;
  });
  return text.substr(begin);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_leading_white_space(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t end = static_cast<std::int32_t>(text.size());
  while (end > 0) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

}  // namespace platform::text
