#include "common/json_text.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "../stress/deep_json.h"

namespace {

using namespace common::json_text;

// The readers that refuse repeated keys look them up by where their object stands, so the
// place must name the object that holds the repeat, through arrays and escaped keys alike.
TEST(JsonTextRead, NotesEachRepeatedKeyWithTheObjectThatHoldsIt) {
  const struct {
    const char* text;
    const char* value;  // compact, in the document's member order
    std::vector<std::pair<const char*, const char*>> repeats;
  } cases[] = {
      {R"({"a": 1, "b": 2})", R"({"a":1,"b":2})", {}},
      // The first place, the last value.
      {R"({"a": 1, "b": 2, "a": 3, "a": 4})", R"({"a":4,"b":2})", {{"", "a"}, {"", "a"}}},
      {R"([0, {"x": [{"k": 1, "k": 2}]}])", R"([0,{"x":[{"k":2}]}])", {{"/1/x/0", "k"}}},
      {R"({"a/b": {"~": 1, "~": 2}, "c": {"d": null, "d": null}})",
       R"({"a/b":{"~":2},"c":{"d":null}})",
       {{"/a~1b", "~"}, {"/c", "d"}}},
      {R"({"\u0067en": 1, "gen": 2})", R"({"gen":2})", {{"", "gen"}}},
  };
  for (const auto& c : cases) {
    const auto document = read(c.text);
    ASSERT_TRUE(document.has_value()) << c.text << ": " << document.error();
    EXPECT_EQ(document->value.dump(), c.value) << c.text;
    ASSERT_EQ(document->repeated_keys.size(), c.repeats.size()) << c.text;
    for (std::size_t i = 0; i < c.repeats.size(); ++i) {
      EXPECT_EQ(document->repeated_keys[i].object.to_string(), c.repeats[i].first) << c.text;
      EXPECT_EQ(document->repeated_keys[i].key, c.repeats[i].second) << c.text;
    }
    EXPECT_EQ(parse(c.text), document->value) << c.text;
  }
}

TEST(JsonTextRead, RefusesWhatIsNoDocumentOfOurFiles) {
  constexpr int bound = MAX_DEPTH;
  EXPECT_TRUE(read(stress::nested_arrays(bound)).has_value());
  EXPECT_TRUE(read(stress::nested_objects(bound)).has_value());
  const struct {
    std::string text;
    std::string failure;  // how the failure begins
  } cases[] = {
      {stress::nested_arrays(bound + 1), "nested deeper than 512 levels"},
      {stress::nested_objects(bound + 1), "nested deeper than 512 levels"},
      {"[" + stress::nested_arrays(100'000) + ",", "nested deeper than 512 levels"},
      {"\xEF\xBB\xBF[]", "byte order mark before the document"},
      {"[] x", "[json.exception.parse_error.101] parse error at line 1, column 4"},
      {"", "[json.exception.parse_error.101]"},
      {"[\"caf\xe9\"]", "[json.exception.parse_error.101]"},
      {"/* c */ []", "[json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    const auto document = read(c.text);
    ASSERT_FALSE(document.has_value()) << c.text.substr(0, 40);
    EXPECT_TRUE(document.error().starts_with(c.failure)) << document.error();
    EXPECT_FALSE(parse(c.text).has_value()) << c.text.substr(0, 40);
  }
}

TEST(JsonTextInteger, TakesIntegersWithinTheRangeOfTheType) {
  const auto u32 = [](const char* text) { return integer<std::uint32_t>(Json::parse(text)); };
  const auto i64 = [](const char* text) { return integer<std::int64_t>(Json::parse(text)); };
  EXPECT_EQ(u32("0"), 0u);
  EXPECT_EQ(u32("-0"), 0u);
  EXPECT_EQ(u32("4294967295"), 4294967295u);
  EXPECT_EQ(i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  for (const char* text : {"4294967296", "-1", "1.0", "1e2", "\"1\"", "null", "true", "[1]"})
    EXPECT_EQ(u32(text), std::nullopt) << text;
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "0.5", "\"1\""})
    EXPECT_EQ(i64(text), std::nullopt) << text;
}

}  // namespace
