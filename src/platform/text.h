#pragma once
// Text helpers over UTF-8 strings, with Unicode properties from ICU.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// The quoted form of a text: between double quotes; backslash and double quote escaped
// with a backslash; NUL, tab, CR, LF as \0 \t \r \n; characters of the general categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs (but the ASCII space) and Grapheme_Extend characters as
// \u{hex}; everything else unchanged. Bytes that are not UTF-8 are shown as \x{hh}.
std::string quoted(std::string_view text);

// The bytes unchanged where they are UTF-8; each byte of an ill-formed sequence becomes
// \x{hh}, as in the quoted form. Reports that must be UTF-8 (JSON, XML) pass texts of
// unknown origin through it.
std::string escape_invalid_utf8(std::string_view bytes);

// The bytes unchanged where they are UTF-8; each ill-formed sequence (the longest start of
// a well-formed sequence, else one byte) becomes U+FFFD. For texts that must arrive as
// UTF-8 whatever they were given as.
std::string replace_invalid_utf8(std::string_view bytes);

// What stands for one code point of a text that is rebuilt: a replacement, or nothing to
// keep its bytes. `c` is absent for an ill-formed sequence, counted as
// replace_invalid_utf8 counts them.
using CodePointReplacement =
    std::function<std::optional<std::string>(std::optional<char32_t> c, std::string_view bytes)>;
// The text rebuilt one code point at a time, in order, through `replace`.
std::string rewrite_code_points(std::string_view text, const CodePointReplacement& replace);

// A code point as the quoted form escapes it: \u{, its lower-case hex digits, }.
std::string code_point_escape(char32_t c);

// Unicode White_Space.
bool is_white_space(char32_t c);

// Trims leading and trailing White_Space characters from valid UTF-8.
std::string_view trim_white_space(std::string_view text);
// Trims leading White_Space characters only; bytes that are not UTF-8 end the trim.
std::string_view trim_leading_white_space(std::string_view text);

}  // namespace platform::text
