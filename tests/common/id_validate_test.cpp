#include "common/id_validate.h"

#include <gtest/gtest.h>

namespace {

using namespace common::id_validate;
using namespace std::string_literals;

// 64 bytes is the upper bound, 65 is refused below. Ids made only of "-" or "_", or beginning or
// ending with them, are accepted.
TEST(ValidateId, AcceptsAsciiLettersDigitsHyphenAndUnderscoreUpTo64Bytes) {
  for (const std::string& id : {std::string(64, 'x'), "-"s, "_"s, "a"s, "0"s, "-leading"s, "trailing_"s,
                                "Az09-_"s, std::string(63, '-') + "9"}) {
    EXPECT_TRUE(validate_id(id).has_value()) << id;
  }
}

TEST(ValidateId, RefusesAndCarriesTheIdByteForByte) {
  // The s suffix keeps embedded and trailing NUL bytes inside the std::string. Without it the
  // literal would stop at the first NUL.
  const std::string cases[] = {
      ""s,
      std::string(65, 'x'),
      std::string(100, 'a'),
      "caf\xc3\xa9" + std::string(26, 'x'),        // 30 characters in 31 bytes
      std::string(32, '\xc3'),                     // bytes that are not even UTF-8
      "\xd0\xbf\xd1\x87\xd0\xb5\xd0\xbb\xd0\xb0",  // Cyrillic letters
      "\xef\xbc\xa1",                              // FULLWIDTH LATIN CAPITAL LETTER A
      "a\u2013b",                                  // EN DASH
      "a\0b"s,
      "a\nb"s,
      "\nab"s,
      "ab\0"s,
      "a\tb"s,
      "a\rb"s,
      "a\177b",
      "a\x01",
      "a b",
      " ab",
      "..",
      ".",
      "a.b",
      "a/b",
      "a\\b",
      "C:",
      "a\"b",
      "a'b",
      "a`b",
      "$(id)",
      "a;b|c&d",
      "*",
      "a?b",
      "<a>",
      "a~",
      "a%b",
      "a=b",
      "a+b",
      "a,b",
      "a@b",
      "[a]",
      "{a}",
      "a!b",
      "a#b",
      "a^b",
  };
  for (const std::string& id : cases) {
    auto result = validate_id(id);
    ASSERT_FALSE(result.has_value()) << id;
    EXPECT_EQ(result.error(), InvalidId{id}) << id;
    // Comparing sizes shows that the NUL bytes reached validate_id and came back in the error,
    // rather than the id being cut short at the first NUL.
    EXPECT_EQ(result.error().id.size(), id.size());
  }
}

}  // namespace
