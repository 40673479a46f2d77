#include "common/json_text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "../support/colliding_keys.h"
#include "../support/deep_json.h"
#include "../support/hostile_files.h"
#include "platform/clock.h"

namespace {

using namespace common::json_text;

// Repeated keys are noted at the levels that the caller names: each repeated key of the
// top-level object once, and the first repeat of each object directly inside the top-level
// value. Deeper repeats take the last value unnoted, and so does every repeat of a level
// that is not named.
TEST(JsonTextRead, NotesRepeatedKeysAtTheLevelsItIsAskedTo) {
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
      {R"({"s": {"k": 1, "k": 2}, "s": {"j": 1, "j": 2}, "t": 0, "t": 1})",
       R"({"s":{"j":2},"t":1})",
       {{"/s", "k"}, {"", "s"}, {"/s", "j"}, {"", "t"}}},
      {R"({"s": {"x": {"k": 1, "k": 2}}})", R"({"s":{"x":{"k":2}}})", {}},
      {R"([0, {"x": [{"k": 1, "k": 2}]}])", R"([0,{"x":[{"k":2}]}])", {}},
      {R"({"\u0067en": 1, "gen": 2})", R"({"gen":2})", {{"", "gen"}}},
  };
  const NoteRepeats levels[] = {{}, {.top_level = true}, {.one_level_down = true}, {true, true}};
  for (const auto& c : cases) {
    for (const NoteRepeats notes : levels) {
      const auto document = read(c.text, notes);
      ASSERT_TRUE(document.has_value()) << c.text << ": " << document.error().description();
      EXPECT_EQ(document->value.dump(), c.value) << c.text;
      std::vector<std::pair<std::string, std::string>> wanted, noted;
      for (const auto& [object, key] : c.repeats)
        if (std::string_view(object).empty() ? notes.top_level : notes.one_level_down)
          wanted.emplace_back(object, key);
      for (const auto& repeat : document->repeated_keys)
        noted.emplace_back(repeat.object.to_string(), repeat.key);
      EXPECT_EQ(noted, wanted) << c.text << " top level " << notes.top_level << ", one down "
                               << notes.one_level_down;
    }
    EXPECT_EQ(parse(c.text), read(c.text)->value) << c.text;
    EXPECT_TRUE(read(c.text)->repeated_keys.empty()) << c.text;
  }
}

// What a document holds for an object of `keys`, the value of each its place in the list:
// each key once, where it first stands, with the value of its last; and the keys that
// repeat, in the order of their first repeats.
struct Members {
  Json object = Json::object();
  std::vector<std::string> repeats;
};
Members first_place_last_value(const std::vector<std::string>& keys) {
  Members want;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (want.object.contains(keys[i]) &&
        std::find(want.repeats.begin(), want.repeats.end(), keys[i]) == want.repeats.end())
      want.repeats.push_back(keys[i]);
    want.object[keys[i]] = i;
  }
  return want;
}

// Where an object differs from the one it should be, in order: for a failure's message.
std::string difference(const Json& got, const Json& want) {
  auto g = got.items().begin();
  auto w = want.items().begin();
  for (std::size_t place = 0;; ++place, ++g, ++w) {
    const bool got_more = g != got.items().end(), want_more = w != want.items().end();
    if (!got_more && !want_more) return "none";
    if (!got_more || !want_more || g.key() != w.key() || g.value() != w.value())
      return "member " + std::to_string(place) + ": " +
             (got_more ? g.key() + "=" + g.value().dump() : "none") + " where " +
             (want_more ? w.key() + "=" + w.value().dump() : "none") + " should be";
  }
}

// A wide object finds a repeated key through its index as a narrow one does by looking:
// keys in byte order (which need no index until one comes out of it), in any order, and
// keys that share one hash (which turn the index into an ordered one), with repeats before
// and after the index changes; keys alike in their first eight bytes or in all but their
// length, and keys written with escapes. Each object is read at the top, one level down
// and deeper.
TEST(JsonTextRead, AWideObjectKeepsTheFirstPlaceAndTheLastValueOfARepeatedKey) {
  using Keys = std::vector<std::string>;
  // Keys as they stand in the text: JSON strings.
  const auto written = [](std::initializer_list<Keys> parts) {
    Keys all;
    for (const auto& part : parts)
      for (const auto& key : part) all.push_back(stress::json_string(key));
    return all;
  };
  Keys unsorted;
  for (int i = 0; i < 100; ++i) unsorted.push_back("k" + std::to_string(i));
  const Keys sorted = stress::numbered_keys(300, false);
  const Keys shuffled = stress::numbered_keys(300, true);
  const Keys colliding = stress::colliding_keys(3000);
  Keys every_seventh;  // of the colliding keys, in another order
  for (std::size_t i = 0; i < colliding.size(); i += 7)
    every_seventh.push_back(colliding[(i * 13) % colliding.size()]);
  const Keys alike = {R"("prefix00")",
                      R"("prefix00a")",
                      R"("prefix00b")",
                      R"("prefix01")",
                      R"("prefix00\u0000")",
                      R"("")",
                      R"("p")",
                      R"("prefix0")",
                      R"("prefix00\u0061")",
                      R"("\u0070")",
                      R"("prefix00, a key of many more bytes")",
                      R"("prefix00, a key of many more bytez")"};
  const auto with = [](Keys keys, const Keys& more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  const struct {
    const char* name;
    Keys keys;
  } cases[] = {
      {"narrow", written({{"a", "b", "a", "c", "b"}})},
      {"unsorted", written({unsorted, {"k3", "k99", "new"}})},
      {"in order, then the first and the last again", written({sorted, {"k00000000", "k00000299", "z"}})},
      {"in order, the last key twice", written({sorted, {"k00000299"}})},
      {"in order to the end", written({sorted})},
      {"shuffled", written({shuffled, {shuffled[7], "z", shuffled[0], shuffled[7], "z"}})},
      {"ordinary keys, colliding ones, repeats of both",
       written({Keys(shuffled.begin(), shuffled.begin() + 20),
                colliding,
                {colliding[2999], shuffled[3], colliding[0], "new", colliding[150], shuffled[19], "new"}})},
      {"colliding keys, many of them again, with new ones between",
       written({colliding, every_seventh, sorted, every_seventh, shuffled})},
      {"colliding, then keys alike", with(written({colliding}), with(alike, alike))},
      {"shuffled, then keys alike", with(written({shuffled}), with(alike, alike))},
      {"in order, then keys alike", with(written({sorted}), with(alike, alike))},
  };
  for (const auto& c : cases) {
    std::string text = "{";
    Keys keys;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      text += (i ? "," : "") + c.keys[i] + ":" + std::to_string(i);
      keys.push_back(Json::parse(c.keys[i]).get<std::string>());
    }
    text += "}";
    const Members want = first_place_last_value(keys);

    const auto top = read(text, {.top_level = true});
    ASSERT_TRUE(top.has_value()) << c.name << ": " << top.error().description();
    EXPECT_TRUE(top->value == want.object) << c.name << ": " << difference(top->value, want.object);
    std::vector<std::string> noted;
    for (const auto& repeat : top->repeated_keys) {
      EXPECT_EQ(repeat.object.to_string(), "") << c.name;
      noted.push_back(repeat.key);
    }
    EXPECT_EQ(noted, want.repeats) << c.name;

    const auto down = read(R"({"x": 0, "w": )" + text + "}", {.top_level = true, .one_level_down = true});
    ASSERT_TRUE(down.has_value()) << c.name;
    EXPECT_TRUE(down->value["w"] == want.object)
        << c.name << ": " << difference(down->value["w"], want.object);
    std::vector<std::pair<std::string, std::string>> first;
    for (const auto& repeat : down->repeated_keys) first.emplace_back(repeat.object.to_string(), repeat.key);
    EXPECT_EQ(first,
              (want.repeats.empty() ? decltype(first){} : decltype(first){{"/w", want.repeats.front()}}))
        << c.name;

    const auto deep = read("[[" + text + "]]", {true, true});
    ASSERT_TRUE(deep.has_value()) << c.name;
    EXPECT_TRUE(deep->value[0][0] == want.object)
        << c.name << ": " << difference(deep->value[0][0], want.object);
    EXPECT_TRUE(deep->repeated_keys.empty()) << c.name;
  }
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

// What stops a reading is its code and the offset of the byte at fault: the first byte
// that breaks the grammar, the first byte of a sequence that is not UTF-8 (not the first
// byte of its string), the bracket that opens too deep; the text's length where the text
// ends too soon. Only too deep a text that is well-formed otherwise is beyond the bound.
TEST(JsonTextRead, RefusesWhatIsNoJsonInUtf8AtTheByteAtFault) {
  constexpr int bound = MAX_DEPTH;
  EXPECT_TRUE(read(stress::nested_arrays(bound)).has_value());
  EXPECT_TRUE(read(stress::nested_objects(bound)).has_value());
  using namespace std::string_literals;
  using enum ErrorCode;
  const struct {
    std::string text;
    ErrorCode code;
    std::size_t offset;
  } cases[] = {
      {stress::nested_arrays(bound + 1), too_deep, bound},
      {stress::nested_objects(bound + 1), too_deep, 5 * bound},
      {R"({"a": 1, "deep": )" + stress::nested_arrays(100'000) + "}", too_deep, 17 + bound - 1},
      // Beyond the bound, and damaged after it: damaged.
      {"[" + stress::nested_arrays(100'000) + ",", expected_value, 200'002},
      {stress::nested_arrays(bound + 1) + "x", trailing_text, 1026},
      {"\xEF\xBB\xBF[]", byte_order_mark, 0},
      {"[] x", trailing_text, 3},
      {"[]\0"s, trailing_text, 2},
      {"[{\"epoch\":4000000000,\"message\":\"m\"}]\0[]"s, trailing_text, 36},
      {"{\"a\":1}\0\"b\":2}"s, trailing_text, 7},
      {"\"a\0b\""s, control_character, 2},
      {"", expected_value, 0},
      {" ", expected_value, 1},
      {"[\"caf\xe9\"]", invalid_utf8, 5},
      {"[\"\xED\xA0\x80\"]", invalid_utf8, 2},
      {"[\"ok \xC3\xA9 \xC3\"]", invalid_utf8, 8},
      {"{\"k\xF0\x9F\x98\x80\\n\xFF\": 1}", invalid_utf8, 9},
      {"\"\xFF\x01\"", invalid_utf8, 1},
      // A text that ends inside a character ends too soon; bytes that no more bytes could
      // make a character of, or a bad sequence before the end, are not UTF-8.
      {"\"abc\xE2\x82", unterminated_string, 6},
      {"[\"\xE2\x82", unterminated_string, 4},
      {"[\"\xE2\x82\xAC", unterminated_string, 5},
      {"[\"\xC3", unterminated_string, 3},
      {"[\"\xF0\x9F\x98", unterminated_string, 5},
      {"[\"\xF4\x8F", unterminated_string, 4},
      {"[\"\xE0\xA0", unterminated_string, 4},
      {"[\"\xED\x9F", unterminated_string, 4},
      {"{\"\xF0\x90", unterminated_string, 4},
      {"{\"k\": 1, \"\xE2", unterminated_string, 11},
      {"{\"k\": \"a\\n\xE2\x82", unterminated_string, 12},
      {"[\"\xE0\x80", invalid_utf8, 2},
      {"[\"\xED\xA0", invalid_utf8, 2},
      {"[\"\xF4\x90", invalid_utf8, 2},
      {"[\"\xF0\x80", invalid_utf8, 2},
      {"[\"\xC0", invalid_utf8, 2},
      {"[\"\xC1", invalid_utf8, 2},
      {"[\"\xF5", invalid_utf8, 2},
      {"[\"\x80", invalid_utf8, 2},
      {"[\"\xFF\xE2\x82", invalid_utf8, 2},
      {"[\"\xC3(\xE2\x82", invalid_utf8, 2},
      {"\xC3\xA9", expected_value, 0},
      {"/* c */ []", expected_value, 0},
      {"[1,]", expected_value, 3},
      {"{\"a\" 1}", expected_colon, 5},
      {"{1:1}", expected_key, 1},
      {"{\"a\":1,}", expected_key, 7},
      {"[01]", expected_comma_or_end_of_array, 2},
      {"{\"a\":1 \"b\":2}", expected_comma_or_end_of_object, 7},
      {"1.", expected_fraction_digit, 2},
      {"1.e5", expected_fraction_digit, 2},
      {"1e+", expected_exponent_digit, 3},
      {"-", expected_value, 1},
      {"-x", expected_value, 1},
      {"NaN", expected_value, 0},
      {"tru", expected_value, 3},
      {"[nul]", expected_value, 4},
      {"[trUe]", expected_value, 3},
      {R"("\x")", unknown_escape, 2},
      {R"("\u12")", expected_hex_digit, 5},
      {R"("\u-123")", expected_hex_digit, 3},
      {R"("\ud800\u12x")", expected_hex_digit, 11},
      {R"("\u00)", expected_hex_digit, 5},
      {"\"abc", unterminated_string, 4},
      {"\"abc\\", unterminated_string, 5},
      {"{\"a\":1", unclosed, 6},
      {"[[1]", unclosed, 4},
  };
  for (const auto& c : cases) {
    const auto document = read(c.text);
    ASSERT_FALSE(document.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(document.error(), (ReadError{c.code, c.offset}))
        << c.text.substr(0, 40) << ": " << document.error().description();
    EXPECT_EQ(document.error().refusal(), c.code == too_deep ? Refusal::beyond_bounds : Refusal::malformed)
        << c.text.substr(0, 40);
    EXPECT_FALSE(parse(c.text).has_value()) << c.text.substr(0, 40);
  }
}

// The text of an error is made of its code and offset.
TEST(JsonTextRead, AnErrorsTextNamesItsByte) {
  const struct {
    std::string text;
    const char* description;
  } cases[] = {
      {"[1,]", "malformed JSON at byte 3: expected a value"},
      {"\xEF\xBB\xBF[]", "malformed JSON at byte 0: byte order mark before the document"},
      {"[\"caf\xe9\"]", "malformed JSON at byte 5: the string is not UTF-8"},
      {"[\"\xE2\x82", "malformed JSON at byte 4: the string does not end"},
      {stress::nested_arrays(MAX_DEPTH + 1), "nested deeper than 512 levels at byte 512"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text).error().description(), c.description);
}

// A visitor that asks for every object, for arrays only at the top, and for the values of
// the members named "a"; it writes down what it is told.
class Recorder final : public Visitor {
 public:
  std::string told;

  bool begin_array() override { return begin('[', ']', depth_ == 0); }
  bool begin_object() override { return begin('{', '}', true); }
  void end() override {
    told += closing_.back();
    closing_.pop_back();
    --depth_;
  }
  bool key(std::string_view key) override {
    told += std::string(key) + ":";
    return key == "a";
  }
  void string(std::string_view text) override { told += "'" + std::string(text) + "' "; }
  void scalar(const Json& value) override { told += value.dump() + " "; }

 private:
  bool begin(char open, char close, bool wanted) {
    told += open;
    if (!wanted) {
      told += "...";
      told += close;
      return false;
    }
    closing_.push_back(close);
    ++depth_;
    return true;
  }
  std::string closing_;
  int depth_ = 0;
};

// A visitor is told only what it asks for, in the text's order; what it does not ask for is
// read as closely, so that a fault or a depth beyond the bound there stops the reading.
TEST(JsonTextVisit, TellsWhatIsAskedForAndChecksTheRest) {
  const struct {
    std::string text;
    const char* told;
  } cases[] = {
      {R"([1, "x\ty", {"a": [true], "b": [2], "a": {"c": 3}}, [null], -2.5e0, false])",
       "[1 'x\ty' {a:[...]b:a:{c:}}[...]-2.5 false ]"},
      {R"({"b": {"deep": [1, {"c": "\u00e9"}]}, "a": "caf\u00e9 \ud83d\ude00", "a": null})",
       "{b:a:'caf\u00e9 \U0001F600' a:null }"},
      {R"("top")", "'top' "},
      {"18446744073709551616", "1.8446744073709552e+19 "},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    EXPECT_TRUE(visit(c.text, recorder).has_value()) << c.text;
    EXPECT_EQ(recorder.told, c.told) << c.text;
  }
  using enum ErrorCode;
  const struct {
    std::string text;
    ReadError error;
  } faults[] = {
      {R"([{"b": [1, 2,]}])", {expected_value, 13}},
      {R"([{"b": {"x" 1}}])", {expected_colon, 12}},
      {"[{\"b\": \"caf\xe9\"}]", {invalid_utf8, 11}},
      {"[{\"b\": \"\\q\"}]", {unknown_escape, 9}},
      {"[{\"b\": \"\xE2\x82", {unterminated_string, 10}},
      {"[{\"\xE2\x82", {unterminated_string, 5}},
      {R"([{"b": )" + stress::nested_arrays(600) + "}]", {too_deep, 7 + MAX_DEPTH - 2}},
      {R"([[[1, 2] x]])", {expected_comma_or_end_of_array, 9}},
  };
  for (const auto& c : faults) {
    Recorder recorder;
    const auto done = visit(c.text, recorder);
    ASSERT_FALSE(done.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(done.error(), c.error) << c.text.substr(0, 40) << ": " << done.error().description();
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

// A memory bound's time: only a guard against a reader that hangs, which no load of the
// machine comes near (the readings under it take seconds in the sanitizer builds).
constexpr std::chrono::seconds HANG_GUARD = std::chrono::minutes(10);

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
                {HANG_GUARD, std::size_t{128} << 20}),
            "ok");
}

// The time of reading `text` per byte over that of `baseline`: the fastest of several
// readings of each, the two taken in turns, so that a load on the machine that slows one
// slows the other alike and leaves the ratio as it is.
double time_per_byte_ratio(const std::string& text, const std::string& baseline) {
  const auto fastest = [](const std::string& t, std::chrono::nanoseconds& best) {
    const auto start = platform::clock::mono_now();
    const auto document = read(t);
    const auto took = platform::clock::mono_now() - start;
    EXPECT_TRUE(document.has_value());
    best = std::min<std::chrono::nanoseconds>(best, took);
  };
  auto a = std::chrono::nanoseconds::max(), b = std::chrono::nanoseconds::max();
  for (int round = 0; round < 7; ++round) {
    fastest(text, a);
    fastest(baseline, b);
  }
  return (static_cast<double>(a.count()) / static_cast<double>(text.size())) /
         (static_cast<double>(b.count()) / static_cast<double>(baseline.size()));
}

// A wide object reads in linear time: an object of 160,000 members (1.8 MB) costs about
// what one of 16,000 does per byte. Looking at each member for each key, or through a
// cluster of them, costs ten times as much per byte at ten times the width.
TEST(JsonTextBounds, AWideObjectReadsInLinearTime) {
  const auto object = [](int members) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return text + "}";
  };
  const std::string text = object(160'000);
  const double ratio = time_per_byte_ratio(text, object(16'000));
  EXPECT_LT(ratio, 5.0) << "160,000 members against 16,000, per byte";
  EXPECT_EQ(hostile::run_guarded(
                [&] {
                  const auto value = parse(text);
                  return value && value->size() == 160'000;
                },
                {HANG_GUARD, std::size_t{512} << 20}),
            "ok");
}

// Keys built to share one value of the standard library's string hash, whose seed is
// fixed, read in about the time of as many other keys of their size: an index that hashed
// them looked through all the others for each key (these 64,000, 2 MB, took about 12 s,
// hundreds of times the others). They turn the index into an ordered one, about half as
// fast as the table that other keys take.
TEST(JsonTextBounds, KeysThatShareOneHashReadInProportionToTheirSize) {
  const auto keys = stress::colliding_keys(64'000);
  const std::hash<std::string_view> hash;
  for (const auto& key : keys) ASSERT_EQ(hash(key), hash(keys.front())) << "the keys must share one hash";
  const std::string text = stress::object_of(keys);
  const double ratio =
      time_per_byte_ratio(text, stress::object_of(stress::numbered_keys(keys.size(), true, 16)));
  EXPECT_LT(ratio, 10.0) << "64,000 keys that share one hash against as many others, per byte";
  EXPECT_EQ(hostile::run_guarded(
                [&] {
                  const auto document = read(text);
                  return document && document->value.size() == keys.size();
                },
                {HANG_GUARD, std::size_t{512} << 20}),
            "ok");
}

// A wide object takes memory in proportion to its text, its keys in order or not: the
// members as they are read and the index of their keys, then the members moved into the
// document, about six times the text of 16 MiB here. A tree node for each member beside
// the document's own vector, which grew by copying, took twelve.
TEST(JsonTextBounds, AWideObjectTakesMemoryInProportionToItsText) {
  for (const bool shuffled : {false, true}) {
    const auto keys = stress::numbered_keys(1'200'000, shuffled);
    const std::string text = stress::object_of(keys);
    EXPECT_EQ(hostile::run_guarded(
                  [&] {
                    const auto value = parse(text);
                    return value && value->size() == keys.size();
                  },
                  {HANG_GUARD, 9 * text.size()}),
              "ok")
        << (shuffled ? "shuffled keys" : "keys in order");
  }
}

}  // namespace
