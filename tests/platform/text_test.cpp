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
      {"\xff", "\"\\x{ff}\""},       // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::quoted(c.in), c.out) << c.in;
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(platform::text::is_valid_utf8("plain é 😀"));
  EXPECT_FALSE(platform::text::is_valid_utf8("\xc0\xaf"));        // overlong
  EXPECT_FALSE(platform::text::is_valid_utf8("\xed\xa0\x80"));    // surrogate
  EXPECT_FALSE(platform::text::is_valid_utf8("\xe2\x82"));        // truncated
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(platform::text::trim_white_space("\u3000 \t x y \u00a0\n"), "x y");
  EXPECT_EQ(platform::text::trim_white_space("   "), "");
}

}  // namespace
