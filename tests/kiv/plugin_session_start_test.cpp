/*
 * Tests two helpers from kiv::plugin_session_start. parse_kiv takes the KIV value from shell
 * export text, and compute_settings_update returns a repaired copy of a settings JSON document.
 * That copy's env object holds exactly KIV and LIVE; nothing is returned when env already matches
 * or the root is not an object. The table cases fix the rules for matching lines. The settings
 * cases check key order, what drift does to env, that the result shares nothing with its input,
 * and that very deep documents copy without exhausting the stack.
 */
#include "kiv/plugin_session_start.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/deep_json.h"

namespace {

using namespace kiv::plugin_session_start;
using Json = nlohmann::ordered_json;

// A line counts only if it begins exactly with export KIV=" and has a closing quote, and the last
// such line wins. In the fifth case the second line has no closing quote, so the first line's "/a"
// is returned.
TEST(ParseKiv, ReadsTheLastLineThatGivesAValue) {
  const struct {
    std::string text;
    // nullopt means no line gave a value, which is distinct from the empty string that a present
    // but empty value yields.
    std::optional<std::string> want;
  } cases[] = {
      {"export KIV=\"\"\n", ""},                               // empty value
      {"export KIV=\"/p/kiv\" # the binary\n", "/p/kiv"},      // comment after the value
      {"export KIV=\"/p/kiv\"", "/p/kiv"},                     // no final line feed
      {"export KIV=\"/a\"\r\nexport KIV=\"/b\"\r\n", "/b"},    // CRLF like LF
      {"export KIV=\"/a\"\nexport KIV=\"/b", "/a"},            // last has no closing quote
      {"export KIV=\"/a\"\nexport KIV=\"/b\r", "/a"},          // CR kept on the last line
      {"export KIV=\"/a\"\nexport LIVE=\"/b live\"\n", "/a"},  // other variables ignored
      {" export KIV=\"/a\"\n", std::nullopt},                  // leading blank
      {"\texport KIV=\"/a\"\n", std::nullopt},
      {"EXPORT KIV=\"/a\"\n", std::nullopt},  // capitalised export
      {"export KIV=/a\n", std::nullopt},      // unquoted
      {"export KIV='/a'\n", std::nullopt},
      {"export KIV_SESSION_ID=\"abc\"\n", std::nullopt},
      {"", std::nullopt},
      {"\n\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_kiv(c.text), c.want) << c.text;
}

// For export KIV="/a"b" the value stops at the first quote after the opening one, so the result is
// "/a" and b" is ignored.
TEST(ParseKiv, ValueEndsAtTheFirstClosingQuote) { EXPECT_EQ(parse_kiv("export KIV=\"/a\"b\"\n"), "/a"); }

// KIV is placed before LIVE, which is the order the repair writes; ordered_json keeps insertion
// order, so comparing dumps also checks the order.
Json env_of(const char* kiv, const char* live) { return Json::object({{"KIV", kiv}, {"LIVE", live}}); }

TEST(ComputeSettingsUpdate, RootsThatAreNotObjectsGiveNothing) {
  for (const Json& root : {Json::array(), Json(nullptr), Json(true), Json(3), Json(2.5), Json("s")})
    EXPECT_FALSE(compute_settings_update(root, "X", "X live").has_value()) << root.dump();
}

TEST(ComputeSettingsUpdate, EmptyRootGetsOnlyEnv) {
  const auto updated = compute_settings_update(Json::object(), "X", "X live");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->dump(), R"({"env":{"KIV":"X","LIVE":"X live"}})");
}

// The stored env lists OTHER, LIVE and KIV in a different order and still matches, so a match
// ignores order and extra members. Once LIVE differs, env is rebuilt with only KIV and LIVE, and
// OTHER is lost.
TEST(ComputeSettingsUpdate, FurtherEnvMembersSurviveAMatchAndAreDroppedOnDrift) {
  Json doc = Json::object();
  doc["env"] = Json::object({{"OTHER", "1"}, {"LIVE", "X live"}, {"KIV", "X"}});
  EXPECT_FALSE(compute_settings_update(doc, "X", "X live").has_value());

  const auto updated = compute_settings_update(doc, "X", "Y live");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->dump(), R"({"env":{"KIV":"X","LIVE":"Y live"}})");
}

TEST(ComputeSettingsUpdate, EveryKindOfDriftRebuildsEnvInPlace) {
  const Json drifted_envs[] = {
      Json::object(),                                  // empty
      Json::object({{"KIV", "X"}}),                    // LIVE missing
      Json::object({{"LIVE", "X live"}}),              // KIV missing
      Json::object({{"KIV", 1}, {"LIVE", "1 live"}}),  // KIV a number, not the text "1"
      Json::object({{"KIV", "X"}, {"LIVE", nullptr}}),
      env_of("x", "X live"),  // compared byte for byte
      Json::array({"X", "X live"}),
      Json(7),
  };
  for (const auto& env : drifted_envs) {
    // For the numeric KIV entry the expected value is set to "1", so the values would be equal as
    // text. The case therefore shows that a number 1 still counts as drift.
    const bool number_case = env.is_object() && env.contains("KIV") && env["KIV"].is_number();
    const std::string kiv = number_case ? "1" : "X";
    Json doc = Json::object();
    doc["before"] = 1;
    doc["env"] = env;
    doc["after"] = Json::array({"keep"});
    const auto updated = compute_settings_update(doc, kiv, kiv + " live");
    ASSERT_TRUE(updated.has_value()) << env.dump();
    Json want = Json::object();
    want["before"] = 1;
    want["env"] = env_of(kiv.c_str(), (kiv + " live").c_str());
    want["after"] = Json::array({"keep"});
    // The rebuilt env keeps its original place between before and after.
    EXPECT_EQ(updated->dump(), want.dump()) << env.dump();
  }
}

// Changing the result, including a nested array, must leave the input's dump unchanged.
TEST(ComputeSettingsUpdate, ResultIsIndependentOfTheInput) {
  Json doc = Json::object();
  doc["permissions"] = Json::object({{"allow", Json::array({"A"})}});
  doc["env"] = env_of("OLD", "OLD live");
  const std::string before = doc.dump();

  auto updated = compute_settings_update(doc, "NEW", "NEW live");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(doc.dump(), before);
  (*updated)["permissions"]["allow"].push_back("B");
  (*updated)["env"]["KIV"] = "changed";
  EXPECT_EQ(doc.dump(), before);
}

// How many arrays or objects lie one inside the other from `value` down its first
// members (walked without recursion).
int depth_of(const Json& value) {
  int depth = 0;
  // The walk follows first members and stops at a scalar or an empty container. An empty container
  // still adds one level.
  for (const Json* at = &value; at->is_structured(); at = at->empty() ? nullptr : &at->front()) {
    ++depth;
    if (at->empty()) break;
  }
  return depth;
}

// The parser takes settings nested to any depth; the repair copies them whole, every
// level its own, without running out of stack, whether it replaces `env` or adds it.
TEST(ComputeSettingsUpdate, CopiesADocumentNested100000Deep) {
  constexpr int levels = 100'000;
  // The depth is split evenly between the two stress helpers, and depth_of must still report the
  // full 100,000.
  const auto deep = stress::nested_arrays(levels / 2, stress::nested_objects(levels / 2));
  // In the first document env is a string, so it is replaced where it stands, before deep. The
  // second document has no env, so env is appended after deep.
  for (const auto& [text, keys] :
       {std::pair{R"({"env":"oops","deep":)" + deep + "}", std::vector<std::string>{"env", "deep"}},
        std::pair{R"({"deep":)" + deep + "}", std::vector<std::string>{"deep", "env"}}}) {
    const auto current = Json::parse(text);
    const auto updated = compute_settings_update(current, "X", "X live");
    ASSERT_TRUE(updated.has_value());
    std::vector<std::string> names;
    for (const auto& item : updated->items()) names.push_back(item.key());
    EXPECT_EQ(names, keys);
    EXPECT_EQ((*updated)["env"].dump(), R"({"KIV":"X","LIVE":"X live"})");
    EXPECT_EQ(depth_of((*updated)["deep"]), levels);
    EXPECT_EQ(depth_of(current["deep"]), levels);
    // Different addresses for the first nested member show that the deep subtree was copied rather
    // than shared.
    EXPECT_NE(&(*updated)["deep"].front(), &current["deep"].front());
  }
}

}  // namespace
