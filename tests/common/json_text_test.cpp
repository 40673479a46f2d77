#include "common/json_text.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "../support/deep_json.h"
#include "../support/hostile_files.h"

namespace {

using namespace common::json_text;

// The readers that refuse repeated keys look them up where their fields stand: the
// top-level object (each repeated key once) and the objects directly inside the top-level
// value (whether they repeat a key at all). Deeper repeats take the last value unnoted.
TEST(JsonTextRead, NotesRepeatedKeysWhereTheFilesFieldsStand) {
  const struct {
    const char* text;
    const char* value;  // compact, in the document's member order
    std::vector<std::pair<const char*, const char*>> repeats;
  } cases[] = {
      {R"({"a": 1, "b": 2})", R"({"a":1,"b":2})", {}},
      // The first place, the last value; a key noted once however often it repeats.
      {R"({"a": 1, "b": 2, "a": 3, "a": 4, "b": 5})", R"({"a":4,"b":5})", {{"", "a"}, {"", "b"}}},
      {R"([0, {"k": 1, "k": 2, "j": 0, "j": 1}])", R"([0,{"k":2,"j":1}])", {{"/1", "k"}}},
      {R"({"a/b": {"~": 1, "~": 2}, "c": {"d": null, "d": null}})",
       R"({"a/b":{"~":2},"c":{"d":null}})",
       {{"/a~1b", "~"}, {"/c", "d"}}},
      {R"({"s": {"x": {"k": 1, "k": 2}}})", R"({"s":{"x":{"k":2}}})", {}},
      {R"([0, {"x": [{"k": 1, "k": 2}]}])", R"([0,{"x":[{"k":2}]}])", {}},
      {R"({"\u0067en": 1, "gen": 2})", R"({"gen":2})", {{"", "gen"}}},
  };
  for (const auto& c : cases) {
    const auto document = read(c.text);
    ASSERT_TRUE(document.has_value()) << c.text << ": " << document.error().description;
    EXPECT_EQ(document->value.dump(), c.value) << c.text;
    ASSERT_EQ(document->repeated_keys.size(), c.repeats.size()) << c.text;
    for (std::size_t i = 0; i < c.repeats.size(); ++i) {
      EXPECT_EQ(document->repeated_keys[i].object.to_string(), c.repeats[i].first) << c.text;
      EXPECT_EQ(document->repeated_keys[i].key, c.repeats[i].second) << c.text;
    }
    EXPECT_EQ(parse(c.text), document->value) << c.text;
  }
}

// A wide object finds a repeated key through its index as a narrow one does by looking.
TEST(JsonTextRead, AWideObjectKeepsTheFirstPlaceOfARepeatedKey) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"again","k99":"last","new":true})";
  const auto document = read(text);
  ASSERT_TRUE(document.has_value());
  const Json& value = document->value;
  ASSERT_EQ(value.size(), 101u);
  EXPECT_EQ(value.begin().key(), "k0");
  EXPECT_EQ(std::next(value.begin(), 3).key(), "k3");
  EXPECT_EQ(value["k3"], "again");
  EXPECT_EQ(value["k99"], "last");
  EXPECT_EQ(std::prev(value.end()).key(), "new");
  ASSERT_EQ(document->repeated_keys.size(), 2u);
  EXPECT_EQ(document->repeated_keys[1].key, "k99");
}

// Every text of the JSON grammar is a document, whatever the size of its numbers or the
// pairing of its \u escapes.
TEST(JsonTextRead, TakesTheWholeGrammar) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::string text;
    Json want;
  } cases[] = {
      {"1e400", inf},
      {"-1e999", -inf},
      {"123e45678", inf},
      {"1e99999999999999999999999", inf},
      {"0.00001e-999", 0.0},
      {"-1e-400", -0.0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", -9223372036854775809.0},
      {"-0", 0},
      {"1.5E+2", 150.0},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
      {R"("\uD83D\uDE00 \u00e9\u0000\/")", std::string("\xF0\x9F\x98\x80 \xC3\xA9") + '\0' + "/"},
      {"\"caf\xC3\xA9 \xE2\x82\xAC\x7F\"", "caf\xC3\xA9 \xE2\x82\xAC\x7F"},
      {" \t\r\n[true,false,null,{}] \n", Json::array({true, false, nullptr, Json::object()})},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(*value, c.want) << c.text;
    EXPECT_EQ(value->type(), c.want.type()) << c.text;
    if (value->is_number_float()) {
      EXPECT_EQ(std::signbit(value->get<double>()), std::signbit(c.want.get<double>())) << c.text;
    }
  }
  // A number beyond every integer is no integer, whatever its digits.
  for (const char* text : {"1e400", "-1e999", "123e45678", "18446744073709551616", "1E2"})
    EXPECT_EQ(integer<std::int64_t>(*parse(text)), std::nullopt) << text;
}

TEST(JsonTextRead, RefusesWhatIsNoJsonInUtf8AndTellsABoundApart) {
  constexpr int bound = MAX_DEPTH;
  EXPECT_TRUE(read(stress::nested_arrays(bound)).has_value());
  EXPECT_TRUE(read(stress::nested_objects(bound)).has_value());
  using namespace std::string_literals;
  const struct {
    std::string text;
    Refusal refusal;
    std::string description;  // how it begins
  } cases[] = {
      {stress::nested_arrays(bound + 1), Refusal::beyond_bounds, "nested deeper than 512 levels"},
      {stress::nested_objects(bound + 1), Refusal::beyond_bounds, "nested deeper than 512 levels"},
      {R"({"a": 1, "deep": )" + stress::nested_arrays(100'000) + "}", Refusal::beyond_bounds, "nested"},
      // Beyond the bound, and damaged after it: damaged.
      {"[" + stress::nested_arrays(100'000) + ",", Refusal::malformed, "malformed JSON at byte 200002: "},
      {stress::nested_arrays(bound + 1) + "x", Refusal::malformed, "malformed JSON at byte 1026: only white"},
      {"\xEF\xBB\xBF[]", Refusal::malformed, "byte order mark before the document"},
      {"[] x", Refusal::malformed, "malformed JSON at byte 3: only white space may follow the value"},
      {"[]\0"s, Refusal::malformed, "malformed JSON at byte 2: only white space"},
      {"[{\"epoch\":4000000000,\"message\":\"m\"}]\0[]"s, Refusal::malformed, "malformed JSON at byte 36"},
      {"{\"a\":1}\0\"b\":2}"s, Refusal::malformed, "malformed JSON at byte 7"},
      {"\"a\0b\""s, Refusal::malformed, "malformed JSON at byte 2: control character in a string"},
      {"", Refusal::malformed, "malformed JSON at byte 0: expected a value"},
      {" ", Refusal::malformed, "malformed JSON at byte 1: expected a value"},
      {"[\"caf\xe9\"]", Refusal::malformed, "malformed JSON at byte 2: the string is not UTF-8"},
      {"[\"\xED\xA0\x80\"]", Refusal::malformed, "malformed JSON at byte 2: the string is not UTF-8"},
      {"\xC3\xA9", Refusal::malformed, "malformed JSON at byte 0: expected a value"},
      {"/* c */ []", Refusal::malformed, "malformed JSON at byte 0"},
      {"[1,]", Refusal::malformed, "malformed JSON at byte 3: expected a value"},
      {"{\"a\" 1}", Refusal::malformed, "malformed JSON at byte 5: expected ':'"},
      {"{1:1}", Refusal::malformed, "malformed JSON at byte 1: expected a key"},
      {"[01]", Refusal::malformed, "malformed JSON at byte 2: expected ',' or ']'"},
      {"1.", Refusal::malformed, "malformed JSON at byte 2: expected a digit after the decimal point"},
      {"1e+", Refusal::malformed, "malformed JSON at byte 3: expected a digit in the exponent"},
      {"-", Refusal::malformed, "malformed JSON at byte 1: expected a value"},
      {"NaN", Refusal::malformed, "malformed JSON at byte 0"},
      {"tru", Refusal::malformed, "malformed JSON at byte 0"},
      {R"("\x")", Refusal::malformed, "malformed JSON at byte 2: unknown escape"},
      {R"("\u12")", Refusal::malformed, "malformed JSON at byte 3: expected four hexadecimal digits"},
      {R"("\u-123")", Refusal::malformed, "malformed JSON at byte 3: expected four hexadecimal digits"},
      {"\"abc", Refusal::malformed, "malformed JSON at byte 4: the string does not end"},
      {"{\"a\":1", Refusal::malformed, "malformed JSON at byte 6: unexpected end of the text"},
  };
  for (const auto& c : cases) {
    const auto document = read(c.text);
    ASSERT_FALSE(document.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(document.error().refusal, c.refusal) << c.text.substr(0, 40);
    EXPECT_TRUE(document.error().description.starts_with(c.description))
        << c.text.substr(0, 40) << ": " << document.error().description;
    EXPECT_FALSE(parse(c.text).has_value()) << c.text.substr(0, 40);
  }
}

TEST(JsonTextInteger, TakesIntegersWithinTheRangeOfTheType) {
  const auto u32 = [](const char* text) { return integer<std::uint32_t>(*parse(text)); };
  const auto i64 = [](const char* text) { return integer<std::int64_t>(*parse(text)); };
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

// Repeated keys deep down are not noted, so they cost nothing beyond their text: 16 MiB
// of them read in far less than the memory bound (a copy of the path per repeat took
// gigabytes).
TEST(JsonTextBounds, DeepRepeatedKeysCostNoMoreThanTheirText) {
  const std::string text = stress::nested_repeated_keys(500, std::size_t{16} << 20);
  EXPECT_EQ(hostile::run_guarded(
                [&] {
                  const auto document = read(text);
                  return document.has_value() && document->repeated_keys.empty();
                },
                {std::chrono::seconds(30), std::size_t{128} << 20}),
            "ok");
}

// An object of 160,000 members (1.8 MB) reads in linear time: looking at each member for
// each key took over ten seconds; the bound is many times the linear cost.
TEST(JsonTextBounds, AWideObjectReadsInLinearTime) {
  std::string text = "{";
  for (int i = 0; i < 160'000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  text += "}";
  EXPECT_EQ(hostile::run_guarded(
                [&] {
                  const auto value = parse(text);
                  return value && value->size() == 160'000;
                },
                {std::chrono::seconds(4), std::size_t{512} << 20}),
            "ok");
}

}  // namespace
