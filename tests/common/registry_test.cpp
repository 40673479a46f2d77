/*
 * Tests the agent registry, an SQLite file named .registry in a given directory. The registry
 * supports registering an agent, looking it up by address, by pid or as a whole row, and
 * unregistering it by id alone or by id and pid. Each test gets a fresh scratch directory from the
 * fixture and calls the registry functions on it. It then checks the stored rows through a
 * separate connection of its own, which also lets a test plant rows the registry would never
 * write. Lookups answer std::nullopt rather than an error, while writes return a result whose
 * error carries a kind or an SQLite code.
 */
#include "common/registry.h"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../support/in_dir.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace {

using namespace common::registry;
namespace sqlite = common::sqlite;

class Registry : public ::testing::Test {
 protected:
  // A connection of the test's own, as another program would have.
  sqlite::Connection raw() {
    // Opens the same .registry file the code under test uses; an open failure throws, so the test
    // stops with the error text instead of reading through a broken handle.
    auto db = sqlite::Connection::open(tmp_.path() / ".registry", std::chrono::milliseconds(5000));
    if (!db) throw std::runtime_error(debug_text(db.error()));
    return std::move(*db);
  }
  std::string text_of(const std::string& sql) {
    auto db = raw();
    auto select = db.prepare(sql);
    // A missing row or a non-text column yields a marker string that can never equal an expected
    // value, so the failing assertion shows which case happened.
    if (!select || !select->step().value_or(false)) return "<no row>";
    return select->column_text(0).value_or("<not text>");
  }
  std::int64_t count_rows() {
    auto db = raw();
    auto select = db.prepare("SELECT COUNT(*) FROM agents");
    if (!select || !select->step().value_or(false)) return -1;
    return select->column_int64(0).value_or(-1);
  }
  selftest::TempDir tmp_;
  // Initialised from tmp_, which is declared first and so already exists when this runs.
  path dir_ = tmp_.path();
};

TEST_F(Registry, LookupInAnEmptyDirectoryAnswersNothingAndCreatesTheTable) {
  EXPECT_EQ(lookup_agent_address("nobody", dir_), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("nobody", dir_), std::nullopt);
  EXPECT_TRUE(platform::fs::exists(dir_ / ".registry"));
  // The stored schema text is compared byte for byte, indentation and line breaks included, so any
  // change to the registry's CREATE TABLE text must be mirrored here.
  EXPECT_EQ(text_of("SELECT sql FROM sqlite_master WHERE name = 'agents'"),
            "CREATE TABLE agents (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            address TEXT NOT NULL,\n"
            "            pid INTEGER NOT NULL,\n"
            "            started TEXT NOT NULL\n"
            "        )");
  // Asked on a fresh connection: WAL mode is kept in the file itself, so this shows the registry
  // set it when it created the file.
  EXPECT_EQ(text_of("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(Registry, RegisterLookupUnregisterRoundTrip) {
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:4242", dir_).has_value());
  EXPECT_EQ(lookup_agent_address("alpha", dir_), "127.0.0.1:4242");
  // The pid is not passed in; registration records the calling process's own pid.
  EXPECT_EQ(lookup_agent_pid("alpha", dir_), static_cast<std::uint32_t>(::getpid()));
  const std::string started = text_of("SELECT started FROM agents WHERE id = 'alpha'");
  // The start time is stored as text: a date, a time to the second and a Pacific time zone
  // abbreviation.
  EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
      << started;

  ASSERT_TRUE(unregister_agent("alpha", dir_).has_value());
  EXPECT_EQ(lookup_agent_address("alpha", dir_), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("alpha", dir_), std::nullopt);
}

TEST_F(Registry, RegisteringTwiceKeepsOneRowWithTheSecondAddress) {
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:1000", dir_).has_value());
  // Planting other values in pid and started shows the second registration rewrites every column
  // of the row, not only the address.
  ASSERT_TRUE(raw().execute("UPDATE agents SET pid = 7, started = 'old'").has_value());
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:2000", dir_).has_value());
  EXPECT_EQ(count_rows(), 1);
  EXPECT_EQ(lookup_agent_address("alpha", dir_), "127.0.0.1:2000");
  EXPECT_EQ(lookup_agent_pid("alpha", dir_), static_cast<std::uint32_t>(::getpid()));
  EXPECT_NE(text_of("SELECT started FROM agents"), "old");
}

// Each case writes a raw SQL literal into pid; only an integer from 0 to 4294967295 is accepted,
// while a negative, too large, text, blob or real value makes the pid answer nothing.
TEST_F(Registry, PidLookupAcceptsOnlyIntegersThatFitUnsigned32Bits) {
  ASSERT_TRUE(open_registry(dir_).has_value());
  const struct {
    const char* pid_sql;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"'12x'", std::nullopt},  // text that is no number stays text in an INTEGER column
      {"X'01'", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    auto db = raw();
    ASSERT_TRUE(db.execute_batch("DELETE FROM agents").has_value());
    ASSERT_TRUE(db.execute_batch(std::string("INSERT INTO agents VALUES ('p', '127.0.0.1:1', ") + c.pid_sql +
                                 ", 's')")
                    .has_value())
        << c.pid_sql;
    // A rejected pid does not spoil the address: the two columns are read and checked
    // independently.
    EXPECT_EQ(lookup_agent_pid("p", dir_), c.want) << c.pid_sql;
    EXPECT_EQ(lookup_agent_address("p", dir_), "127.0.0.1:1") << c.pid_sql;
    // The row read whole gives the same pid beside its address.
    const auto both = lookup_agent("p", dir_);
    ASSERT_TRUE(both.has_value()) << c.pid_sql;
    EXPECT_EQ(both->address, "127.0.0.1:1") << c.pid_sql;
    EXPECT_EQ(both->pid, c.want) << c.pid_sql;
  }
}

// One address is a blob and one is text whose bytes are not UTF-8; both make the address answer
// nothing, and lookup_agent then fails for the whole row even though the pid alone is readable.
TEST_F(Registry, AddressThatIsNotTextAnswersNothing) {
  ASSERT_TRUE(open_registry(dir_).has_value());
  ASSERT_TRUE(raw()
                  .execute_batch("INSERT INTO agents VALUES ('p', X'3132', 5, 's');"
                                 "INSERT INTO agents VALUES ('q', CAST(X'FF' AS TEXT), 5, 's')")
                  .has_value());
  EXPECT_EQ(lookup_agent_address("p", dir_), std::nullopt);
  EXPECT_EQ(lookup_agent_address("q", dir_), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("q", dir_), 5u);
  EXPECT_FALSE(lookup_agent("p", dir_).has_value());
  EXPECT_FALSE(lookup_agent("q", dir_).has_value());
  EXPECT_FALSE(lookup_agent("nobody", dir_).has_value());
}

TEST_F(Registry, UnregisteringAnUnknownIdSucceedsAndChangesNothing) {
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:1000", dir_).has_value());
  ASSERT_TRUE(unregister_agent("beta", dir_).has_value());
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(Registry, AnEmptyIdIsTheEmptyTextWhateverViewHoldsIt) {
  // A default string_view has a null data pointer; both views must bind as the empty text, found
  // through either view, never as NULL.
  for (const std::string_view registered : {std::string_view{}, std::string_view("")}) {
    ASSERT_TRUE(register_agent(registered, "127.0.0.1:1000", dir_).has_value());
    for (const std::string_view looked_up : {std::string_view{}, std::string_view("")}) {
      EXPECT_EQ(lookup_agent_address(looked_up, dir_), "127.0.0.1:1000");
      EXPECT_EQ(lookup_agent_pid(looked_up, dir_), static_cast<std::uint32_t>(::getpid()));
    }
    // typeof reports the storage class, so a blob or NULL id would show here instead of text.
    EXPECT_EQ(text_of("SELECT group_concat(typeof(id)) FROM agents"), "text");
    ASSERT_TRUE(unregister_agent(registered, dir_).has_value());
    EXPECT_EQ(count_rows(), 0);
  }
}

// Invalid UTF-8 in either the id or the address is refused with invalid_utf8, and no row is
// written.
TEST_F(Registry, TextThatIsNotUtf8IsRefusedAndNothingIsStored) {
  const struct {
    std::string_view id, address;
  } cases[] = {{"caf\xe9", "127.0.0.1:1000"}, {"alpha", "127.0.0.1:1000\xff"}};
  for (const auto& c : cases) {
    auto refused = register_agent(c.id, c.address, dir_);
    ASSERT_FALSE(refused.has_value()) << c.id;
    EXPECT_EQ(refused.error().kind, sqlite::ErrorKind::invalid_utf8);
  }
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(Registry, UnregisterWithPidDeletesTheRowOnlyWhileItHoldsThatPid) {
  ASSERT_TRUE(register_agent("alpha", "127.0.0.1:1000", dir_).has_value());
  const auto ours = static_cast<std::uint32_t>(::getpid());
  // A pid one greater than ours never matches, so the row stays; a matching pid under an unknown
  // id deletes nothing either.
  ASSERT_TRUE(unregister_agent_with_pid("alpha", ours + 1, dir_).has_value());
  EXPECT_EQ(lookup_agent_address("alpha", dir_), "127.0.0.1:1000");
  ASSERT_TRUE(unregister_agent_with_pid("beta", ours, dir_).has_value());
  EXPECT_EQ(count_rows(), 1);
  ASSERT_TRUE(unregister_agent_with_pid("alpha", ours, dir_).has_value());
  EXPECT_EQ(count_rows(), 0);
}

// A relative home that begins with "file:": its registry is the file in its kivery folder.
TEST_F(Registry, ADirectoryWhosePathBeginsWithFileHoldsItsOwnRegistry) {
  // The child registers through the relative name; the parent then reads the same registry through
  // the absolute path.
  for (const std::string dir : {"file:h?mode=memory&x", "file:shared#"}) {
    ASSERT_TRUE(platform::fs::create_dir_all(tmp_.path() / dir).has_value());
    ASSERT_TRUE(testing_support::in_child_at(tmp_.path(), [&] {
      return register_agent("alpha", "127.0.0.1:" + std::to_string(dir.size()), dir).has_value() &&
             lookup_agent_address("alpha", dir).has_value();
    })) << dir;
    EXPECT_EQ(lookup_agent_address("alpha", tmp_.path() / dir), "127.0.0.1:" + std::to_string(dir.size()));
  }
  // Had a name been taken as an SQLite URI, a file named shared would appear beside the
  // directories.
  EXPECT_FALSE(platform::fs::exists(tmp_.path() / "shared")) << "the URI's file";
}

TEST_F(Registry, MissingDirectoryFailsWritesWithCannotOpenAndLookupsAnswerNothing) {
  const path missing = dir_ / "no-such-dir";
  // The registry does not create its directory: writes fail with SQLITE_CANTOPEN, lookups answer
  // nothing, and the directory is still absent afterwards.
  auto registered = register_agent("alpha", "127.0.0.1:1000", missing);
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error().code, SQLITE_CANTOPEN);
  auto unregistered = unregister_agent("alpha", missing);
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_EQ(unregistered.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(lookup_agent_address("alpha", missing), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("alpha", missing), std::nullopt);
  EXPECT_FALSE(platform::fs::exists(missing));
}

}  // namespace
