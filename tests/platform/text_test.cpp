#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Quoted, EscapesAsTheQuotedFormSays) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a", "\"a\""},
      {"", "\"\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {std::string("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
      {"\x1f", "\"\\u{1f}\""},
      {"\u200b", "\"\\u{200b}\""},   // Cf
      {"e\u0301", "\"e\\u{301}\""},  // Grapheme_Extend
      {"\u00a0", "\"\\u{a0}\""},     // Zs other than the ASCII space
      {"it's é", "\"it's é\""},
      {"\xff", "\"\\x{ff}\""},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::quoted(c.in), c.out) << c.in;
}

TEST(Quoted, EscapesEachCategoryAndGraphemeExtendOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\x7f", "\"\\u{7f}\""},            // Cc: DEL
      {"\u0085", "\"\\u{85}\""},          // Cc: C1 control
      {"\x0b\x1b", "\"\\u{b}\\u{1b}\""},  // Cc without a letter escape
      {"\u00ad", "\"\\u{ad}\""},          // Cf: soft hyphen
      {"\ufeff", "\"\\u{feff}\""},        // Cf: byte-order mark
      {"\u200d", "\"\\u{200d}\""},        // Cf: zero-width joiner
      {"\U000e0020", "\"\\u{e0020}\""},   // Cf and Grapheme_Extend: tag space
      {"\ue000", "\"\\u{e000}\""},        // Co
      {"\U000f0000", "\"\\u{f0000}\""},   // Co, plane 15
      {"\u0378", "\"\\u{378}\""},         // Cn
      {"\uffff", "\"\\u{ffff}\""},        // Cn: noncharacter
      {"\u2028", "\"\\u{2028}\""},        // Zl
      {"\u2029", "\"\\u{2029}\""},        // Zp
      {"\u3000", "\"\\u{3000}\""},        // Zs
      {"\ufe0f", "\"\\u{fe0f}\""},        // Mn: variation selector
      {"\u20dd", "\"\\u{20dd}\""},        // Me: enclosing circle
      {"\u09be", "\"\\u{9be}\""},         // Mc with Grapheme_Extend
      {"\uff9e", "\"\\u{ff9e}\""},        // Lm with Grapheme_Extend
      {"\u0903", "\"\u0903\""},           // Mc without Grapheme_Extend
      {"a b", "\"a b\""},                 // the ASCII space
      {"\u65e5\u672c \U0001f600", "\"\u65e5\u672c \U0001f600\""},
      {"\u00e9", "\"\u00e9\""},  // precomposed letter
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::quoted(c.in), c.out) << c.out;
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(platform::text::is_valid_utf8("plain é 😀"));
  EXPECT_FALSE(platform::text::is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(platform::text::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(platform::text::is_valid_utf8("\xe2\x82"));      // truncated
}

TEST(Utf8, IllFormedSequencesAreReplacedOrEscapedOneByOne) {
  const struct {
    std::string in, replaced, escaped;
  } cases[] = {
      {"", "", ""},
      {"plain \u00e9 \U0001f600", "plain \u00e9 \U0001f600", "plain \u00e9 \U0001f600"},
      {"caf\xe9", "caf\ufffd", "caf\\x{e9}"},
      {"\xe2\x82"
       "x",
       "\ufffdx", "\\x{e2}\\x{82}x"},                                   // a truncated sequence is one
      {"\xc0\xaf", "\ufffd\ufffd", "\\x{c0}\\x{af}"},                   // an overlong form is two
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd", "\\x{ed}\\x{a0}\\x{80}"},  // a surrogate is three
      {"a\xff\xfe"
       "b\x80",
       "a\ufffd\ufffdb\ufffd", "a\\x{ff}\\x{fe}b\\x{80}"},
      {"\xf0\x9f\x98", "\ufffd", "\\x{f0}\\x{9f}\\x{98}"},  // cut off at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::text::replace_invalid_utf8(c.in), c.replaced) << c.escaped;
    EXPECT_EQ(platform::text::escape_invalid_utf8(c.in), c.escaped);
    EXPECT_TRUE(platform::text::is_valid_utf8(platform::text::replace_invalid_utf8(c.in))) << c.escaped;
  }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(platform::text::trim_white_space("\u3000 \t x y \u00a0\n"), "x y");
  EXPECT_EQ(platform::text::trim_white_space("   "), "");
}

}  // namespace
