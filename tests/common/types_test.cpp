/*
 * Tests the info record's JSON form and the local timestamp text. A record is written compactly in
 * field order, and absent optional fields are left out. It is read back from either a keyed object
 * or a positional array of nine values. Reading skips unknown members of any well-formed JSON and
 * refuses duplicate keys, pids out of range and unknown states. It also refuses anything but white
 * space around the record and nesting past the shared depth bound. The last tests set TZ and check
 * the label that `local_timestamp_text` gives for each offset.
 */
#include "common/types.h"

#include <gtest/gtest.h>

#include "../support/deep_json.h"
#include "common/json_text.h"
#include "platform/env.h"

namespace {

using namespace common::types;

// The nine values are in the record's field order. The last three optionals are absent, so
// serialization omits them.
InfoJson sample() {
  return InfoJson{"alpha",      "T",          "capsule",   PidNumber{42}, "sid", PerchState::Capsule,
                  std::nullopt, std::nullopt, std::nullopt};
}

TEST(InfoJsonWrite, CompactFormWithAbsentOptionalsLeftOut) {
  EXPECT_EQ(
      serialize_info_json(sample()),
      R"({"kiv_id":"alpha","started":"T","mode":"capsule","pid":42,"session_id":"sid","state":"capsule"})");
  auto info = sample();
  info.parent_pid = 7;
  // Optional members follow `state`, in field order, only once they are set.
  EXPECT_TRUE(serialize_info_json(info).ends_with(R"("state":"capsule","parent_pid":7})"));
  info.parent_id = "p";
  info.agent_id = "a";
  info.pid = PidText{"BUSY"};
  EXPECT_EQ(
      serialize_info_json(info),
      R"({"kiv_id":"alpha","started":"T","mode":"capsule","pid":"BUSY","session_id":"sid","state":"capsule",)"
      R"("parent_pid":7,"parent_id":"p","agent_id":"a"})");
}

TEST(InfoJsonWrite, EscapesOnlyWhatJsonRequires) {
  auto info = sample();
  info.kiv_id = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f é", 17);
  const auto text = serialize_info_json(info);
  EXPECT_NE(text.find(std::string(R"("kiv_id":"q\"b\\s/\b\t\n\f\r\u0001\u001f)") + "\x7f" + R"( é")"),
            std::string::npos)
      << text;
}

TEST(InfoJsonRead, RoundTripsEveryShape) {
  auto info = sample();
  EXPECT_EQ(deserialize_info_json(serialize_info_json(info)).value(), info);
  // This is the largest 32-bit value. The text pid "42" must come back as text, distinct from the
  // number 42.
  info.parent_pid = 4294967295u;
  info.parent_id = "parent \"x\"\n";
  info.agent_id = "ü";
  info.pid = PidText{"42"};
  info.state = PerchState::Working;
  EXPECT_EQ(deserialize_info_json(serialize_info_json(info)).value(), info);
}

// The state may be a name or an object whose single key is that name with a null value. The array
// form gives all nine fields by position, with null for absent optionals.
TEST(InfoJsonRead, AcceptedTexts) {
  const std::string base = R"("kiv_id":"a","started":"s","mode":"m",)";
  const struct {
    std::string text;
    PidValue pid;
    PerchState state;
    std::optional<std::uint32_t> parent_pid;
  } cases[] = {
      {"{" + base + R"("pid":"BUSY","session_id":"x","state":"live","extra":[1,{"y":null}]})",
       PidText{"BUSY"}, PerchState::Live, std::nullopt},
      {"{" + base + R"("pid":4294967295,"session_id":"x","state":"touch"})", PidNumber{4294967295u},
       PerchState::Touch, std::nullopt},
      {"{" + base + R"("pid":"42","session_id":"x","state":{"capsule":null},"parent_pid":null})",
       PidText{"42"}, PerchState::Capsule, std::nullopt},
      {" \t\r\n{" + base + R"("pid":0,"session_id":"x","state":"spine","parent_pid":7} )" + "\n",
       PidNumber{0}, PerchState::Spine, 7},
      {R"(["a","s","m",1,"x","touch",null,null,null])", PidNumber{1}, PerchState::Touch, std::nullopt},
      // An unknown member may hold any well-formed JSON.
      {"{" + base + R"("pid":1,"session_id":"x","state":"live","extra":1e400})", PidNumber{1},
       PerchState::Live, std::nullopt},
      {"{" + base + R"("pid":1,"session_id":"x","state":"live","extra":[-1e999,123e45678]})", PidNumber{1},
       PerchState::Live, std::nullopt},
      {"{" + base + R"("pid":1,"session_id":"x","state":"live","extra":["\ud800","\udc00x","\ud800\u0041"]})",
       PidNumber{1}, PerchState::Live, std::nullopt},
      {"{" + base + R"("pid":"\ud800","session_id":"x","state":"live"})", PidText{"\uFFFD"}, PerchState::Live,
       std::nullopt},
  };
  // Every case omits `parent_id`, so each accepted record reads it as absent.
  for (const auto& c : cases) {
    auto info = deserialize_info_json(c.text);
    ASSERT_TRUE(info.has_value()) << c.text << ": " << info.error().message;
    EXPECT_EQ(info->pid, c.pid) << c.text;
    EXPECT_EQ(info->state, c.state) << c.text;
    EXPECT_EQ(info->parent_pid, c.parent_pid) << c.text;
    EXPECT_FALSE(info->parent_id.has_value());
  }
}

// A pid must be an integer from 0 to 4294967295 with no fraction or exponent. The state must be
// one of the names in their exact case. The array form needs exactly nine values.
TEST(InfoJsonRead, RefusedTexts) {
  const std::string head = R"({"kiv_id":"a","started":"s","mode":"m",)";
  const std::string tail = R"("session_id":"x","state":"live"})";
  const std::string refused[] = {
      head + tail,                                           // pid missing
      head + R"("pid":1,"session_id":"x","state":"Live"})",  // state outside the seven
      R"({"kiv_id":"a","kiv_id":"b","started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})",
      head + R"("pid":4294967296,)" + tail,
      head + R"("pid":-1,)" + tail,
      head + R"("pid":42.0,)" + tail,
      head + R"("pid":1e2,)" + tail,
      head + R"("pid":true,)" + tail,
      head + R"("pid":null,)" + tail,
      head + R"("pid":[1],)" + tail,
      head + R"("pid":1,"session_id":"x","state":{"live":null,"touch":null}})",
      // The object form holds one key, even when the key is the same.
      head + R"("pid":1,"session_id":"x","state":{"capsule":null,"capsule":null}})",
      R"(["a","s","m",1,"x",{"capsule":null,"capsule":null},null,null,null])",
      head + R"("pid":1,"session_id":"x","state":{"live":1}})",
      head + R"("pid":1,"session_id":"x","state":3})",
      head + R"("pid":1,"session_id":7,"state":"live"})",
      head + R"("pid":1,)" + R"("session_id":"x","state":"live","parent_pid":-1})",
      head + R"("pid":1,)" + R"("session_id":"x","state":"live","parent_id":5})",
      head + R"("pid":1,)" + tail + "x",           // trailing characters
      R"(["a","s","m",1,"x","touch",null,null])",  // eight values
      R"(["a","s","m",1,"x","touch",null,null,null,null])",
      // Only white space may stand around the record: no byte order mark.
      "\xEF\xBB\xBF" + head + R"("pid":1,)" + tail,
      // A NUL ends nothing: what follows it is not white space.
      head + R"("pid":1,)" + tail + std::string(1, '\0'),
      head + R"("pid":1,)" + tail + std::string(1, '\0') + R"("kiv_id":"b"})",
      std::string(R"({"kiv_id":"a","started":"s",)") + '\0' +
          R"("mode":"m","pid":1,"session_id":"x","state":"live"})",
      // A number that is no integer is no pid.
      head + R"("pid":1e400,)" + tail,
      head + R"("pid":4294967296e0,)" + tail,
      head + R"("pid":1,"session_id":"x","state":"live","parent_pid":1e999})",
      R"("text")",
      "42",
      "true",
      "null",
      "",
      "{",
  };
  // Each text must fail as a whole; no partial record is returned.
  for (const auto& text : refused) EXPECT_FALSE(deserialize_info_json(text).has_value()) << text;
}

// A record nested deeper than the files' bound is refused by that bound, wherever the depth
// lies: it is well-formed, so the failure says so. Up to the bound it reads. The deep member
// comes first, where the reader's document grows around it. A state object may repeat a key
// inside members that are skipped.
TEST(InfoJsonRead, NestingBeyondTheBoundIsRefusedAsSuch) {
  // The deep value comes first, so depth is met before any required field is read.
  const auto with_extra = [](const std::string& value) {
    return R"({"extra":)" + value +
           R"(,"kiv_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})";
  };
  constexpr int bound = common::json_text::MAX_DEPTH;
  // At one below the bound both arrays and objects read; at the bound itself they are refused with
  // `beyond_bounds` set.
  EXPECT_TRUE(deserialize_info_json(with_extra(stress::nested_arrays(bound - 1))).has_value());
  EXPECT_TRUE(deserialize_info_json(with_extra(stress::nested_objects(bound - 1))).has_value());
  EXPECT_TRUE(deserialize_info_json(with_extra(R"({"capsule":null,"capsule":null})")).has_value());
  for (const auto& text :
       {with_extra(stress::nested_arrays(bound)), with_extra(stress::nested_objects(bound)),
        with_extra(stress::nested_arrays(100'000)), stress::nested_arrays(100'000)}) {
    const auto info = deserialize_info_json(text);
    ASSERT_FALSE(info.has_value()) << text.size() << " bytes";
    EXPECT_TRUE(info.error().beyond_bounds) << text.size() << " bytes";
  }
  // Damaged as well as deep: damaged.
  const auto info = deserialize_info_json(with_extra(stress::nested_arrays(bound)) + ",");
  ASSERT_FALSE(info.has_value());
  EXPECT_FALSE(info.error().beyond_bounds);
}

// TZ is saved before each test and restored, or removed if it was unset, so a changed zone does
// not leak into later tests.
class LocalTimestamp : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = platform::env::get("TZ"); }
  void TearDown() override {
    if (saved_)
      (void)platform::env::set("TZ", *saved_);
    else
      (void)platform::env::remove("TZ");
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalTimestamp, LabelFollowsTheOffsetAlone) {
  using namespace std::chrono;
  const auto winter = sys_days{2026y / January / 15} + 20h;  // 12:00 in Los Angeles
  const auto summer = sys_days{2026y / July / 15} + 20h;     // 13:00 in Los Angeles
  const struct {
    const char* tz;
    system_clock::time_point at;
    const char* text;
  } cases[] = {
      {"America/Los_Angeles", winter, "2026-01-15 12:00:00 PST"},
      {"America/Los_Angeles", summer, "2026-07-15 13:00:00 PDT"},
      {"UTC", winter, "2026-01-15 20:00:00 PT"},
      {"Europe/Berlin", winter, "2026-01-15 21:00:00 PT"},
  };
  for (const auto& c : cases) {
    // TZ is set anew for each case, so each case's result depends only on that case's zone.
    ASSERT_TRUE(platform::env::set("TZ", c.tz).has_value());
    EXPECT_EQ(local_timestamp_text(c.at), c.text) << c.tz;
  }
}

}  // namespace
