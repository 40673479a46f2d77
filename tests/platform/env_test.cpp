/*
 * Tests platform::env's set, get and remove: plain round trips, values whose bytes are not valid
 * UTF-8, names and values the environment cannot hold, and setters and readers on several threads
 * at once. Each test uses variable names of its own and removes them before it ends, so it leaves
 * the environment as it found it.
 */
#include "platform/env.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::env::get;
using platform::env::remove;
using platform::env::set;

// True only for a failure whose error is invalid_argument, so success or any other error counts as
// not refused.
bool refused(const std::expected<void, std::error_code>& result) {
  return !result && result.error() == std::errc::invalid_argument;
}

TEST(Env, SetGetRemove) {
  constexpr const char* NAME = "KIV_PLATFORM_TEST_VAR";
  ASSERT_TRUE(set(NAME, "héllo").has_value());
  EXPECT_EQ(get(NAME), "héllo");
  ASSERT_TRUE(set(NAME, "").has_value());
  EXPECT_EQ(get(NAME), "") << "an empty value is set, not absent";
  ASSERT_TRUE(remove(NAME).has_value());
  EXPECT_EQ(get(NAME), std::nullopt);
  EXPECT_TRUE(remove(NAME).has_value()) << "removing an absent variable is fine";
}

TEST(Env, AValueThatIsNotUtf8ReadsAsAbsent) {
  constexpr const char* NAME = "KIV_PLATFORM_TEST_BYTES";
  for (const char* bytes : {"\xff", "ok\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    ASSERT_TRUE(set(NAME, bytes).has_value());
    EXPECT_EQ(get(NAME), std::nullopt) << bytes;
  }
  ASSERT_TRUE(remove(NAME).has_value());
}

TEST(Env, NamesAndValuesTheEnvironmentCannotHoldAreRefused) {
  // The length 3 keeps the embedded NUL; a view built from the literal alone would stop before it
  // and give just "A".
  for (std::string_view name : {std::string_view(""), std::string_view("A=B"), std::string_view("A\0B", 3)}) {
    EXPECT_TRUE(refused(set(name, "x")));
    EXPECT_TRUE(refused(remove(name)));
    EXPECT_EQ(get(name), std::nullopt);
  }
  EXPECT_TRUE(refused(set("KIV_PLATFORM_TEST_NUL", std::string_view("a\0b", 3))));
  EXPECT_EQ(get("KIV_PLATFORM_TEST_NUL"), std::nullopt);
}

// Threads that set variables while others read: the lock keeps glibc's environment
// consistent (a sanitizer build reports the race if it does not).
TEST(Env, ConcurrentSettersAndReadersAgree) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string name = "KIV_PLATFORM_TEST_T" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        const std::string value = std::to_string(i);
        ASSERT_TRUE(set(name, value).has_value());
        ASSERT_EQ(get(name), value);
        ASSERT_TRUE(set("KIV_PLATFORM_TEST_SHARED", value).has_value());
        ASSERT_TRUE(get("KIV_PLATFORM_TEST_SHARED").has_value());
      }
      ASSERT_TRUE(remove(name).has_value());
    });
  }
  // Clearing the vector joins every jthread, so the shared variable is removed only after all
  // writers have stopped.
  threads.clear();
  ASSERT_TRUE(remove("KIV_PLATFORM_TEST_SHARED").has_value());
}

}  // namespace
