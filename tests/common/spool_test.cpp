/*
 * Tests the per-perch message spool, an SQLite file spool.db in base/perch whose messages rows
 * carry a sender, a body, a creation time, a time to live and delivered and deferred flags.
 * Storing writes a row and then a .has-messages marker, placed in the perch's folder under
 * QEP_HOME's kivery directory when that folder exists. Peeking and draining first purge expired
 * rows, while counting only skips them. Draining marks rows delivered and returns each body,
 * prefixed with "__REPLY_TO__:", the sender and a newline when the sender is non-empty.
 * Single-process tests plant rows, triggers or old schemas through a separate connection, and the
 * SharedSpool tests fork writer and drainer processes on one spool to show nothing is lost or
 * drained twice.
 */
#include "common/spool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../support/in_dir.h"
#include "common/kivery.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace {

using namespace common::spool;
using common::id_validate::InvalidId;
namespace sqlite = common::sqlite;
namespace fs = platform::fs;

// A valid perch id used by the single-spool tests; its spool is the folder of this name under
// base_.
constexpr std::string_view PERCH = "test-perch";

// Wall-clock seconds since the epoch, the same scale as created_at, used to bound a stored time
// and to build a time far in the future.
std::int64_t wall_epoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class T>
std::string shown(const Result<T>& result) {
  // Turns a result into text for failure messages.
  return result ? "ok" : debug_text(result.error());
}

// Each test owns a scratch folder: `base_` for spools and `home_` as QEP_HOME, so the
// .has-messages marker of a store lands somewhere we can look.
class Spool : public ::testing::Test {
 protected:
  // guard_ is constructed before this changes the variable, and home_ is inside this test's own
  // scratch folder.
  void SetUp() override { ASSERT_TRUE(platform::env::set("QEP_HOME", home_.string()).has_value()); }

  // A connection of the test's own, as another program writing the spool would have.
  sqlite::Connection raw(std::string_view perch = PERCH) {
    // Opens the spool file directly, with no id check or migration, as a foreign writer would; an
    // open failure throws.
    auto db = sqlite::Connection::open(base_ / perch / "spool.db", std::chrono::milliseconds(5000));
    if (!db) throw std::runtime_error(debug_text(db.error()));
    return std::move(*db);
  }
  void exec(const std::string& sql, std::string_view perch = PERCH) {
    auto done = raw(perch).execute_batch(sql);
    // An ASSERT in a helper returns only from the helper: the test goes on after a failed exec,
    // with the failure already recorded.
    ASSERT_TRUE(done.has_value()) << sql << ": " << debug_text(done.error());
  }
  // Creates the spool so that rows can be written straight into it.
  void open_fresh() { ASSERT_TRUE(open_spool(PERCH, base_).has_value()); }

  std::string text_of(const std::string& sql, std::string_view perch = PERCH) {
    auto db = raw(perch);
    auto select = db.prepare(sql);
    if (!select || !select->step().value_or(false)) return "<no row>";
    return select->column_text(0).value_or("<not text>");
  }
  std::int64_t int_of(const std::string& sql) {
    auto db = raw();
    auto select = db.prepare(sql);
    if (!select || !select->step().value_or(false)) return -1;
    return select->column_int64(0).value_or(-1);
  }
  // -1 on error can never match an expected count.
  std::int64_t waiting() { return pending_count(PERCH, base_).value_or(-1); }

  selftest::EnvGuard guard_{"QEP_HOME"};
  selftest::TempDir tmp_;
  // tmp_ is declared before these, so its path exists when they are initialised; base_ itself is
  // not created until a spool call makes it.
  path base_ = tmp_.path() / "base";
  path home_ = tmp_.path() / "home";
};

TEST_F(Spool, FirstUseCreatesFolderFileAndTheTableInWalMode) {
  const path base = tmp_.path() / "not" / "yet";
  // Counting on a spool whose folders do not exist yet creates the whole folder chain, the file
  // and the table, and reports zero.
  EXPECT_EQ(pending_count(PERCH, base), Result<std::int64_t>(0));
  EXPECT_EQ(pending_count_non_deferred(PERCH, base), Result<std::int64_t>(0));
  EXPECT_TRUE(fs::is_directory(base / PERCH));
  // Pointing base_ at the new spool makes text_of read it.
  base_ = base;
  EXPECT_EQ(text_of("SELECT sql FROM sqlite_master WHERE name = 'messages'"),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        )");
  EXPECT_EQ(text_of("PRAGMA journal_mode"), "wal");
  // Both migrations fail on every later open, and that is ignored.
  EXPECT_TRUE(open_spool(PERCH, base).has_value());
  EXPECT_TRUE(open_spool(PERCH, base).has_value());
}

TEST_F(Spool, IdsThatAreNoPerchIdAreRefusedBeforeAnyPathIsFormed) {
  const std::int64_t one[] = {1};
  // The last id is built with an explicit length so its NUL byte stays inside the string; the
  // plain literal would end at it.
  const std::string ids[] = {"../x", "a/b", "", "..", std::string("a\0b", 3)};
  for (const std::string& id : ids) {
    const InvalidId want{id};
    // Refused means failing with an InvalidId cause that carries the very id given.
    auto refused = [&](const auto& result) {
      return !result && std::get_if<InvalidId>(&result.error().cause) != nullptr &&
             *std::get_if<InvalidId>(&result.error().cause) == want;
    };
    EXPECT_TRUE(refused(open_spool(id, base_))) << id;
    EXPECT_TRUE(refused(spool_message(id, "s", "b", base_))) << id;
    EXPECT_TRUE(refused(spool_message_deferred(id, "s", "b", base_))) << id;
    EXPECT_TRUE(refused(pending_count(id, base_))) << id;
    EXPECT_TRUE(refused(pending_count_non_deferred(id, base_))) << id;
    EXPECT_TRUE(refused(peek_all(id, base_))) << id;
    EXPECT_TRUE(refused(drain_all(id, base_))) << id;
    EXPECT_TRUE(refused(drain_non_deferred(id, base_))) << id;
    EXPECT_TRUE(refused(drain_one(id, base_))) << id;
    EXPECT_TRUE(refused(mark_delivered(id, one, base_))) << id;
  }
  // Nothing is created: neither base_ nor tmp_/x, where base_ joined with "../x" would lead.
  EXPECT_FALSE(fs::exists(base_));
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
}

TEST_F(Spool, AFolderThatCannotBeCreatedIsReportedWithItsCause) {
  // A plain file at base_ makes creating base_/PERCH fail.
  ASSERT_TRUE(fs::write_file(base_, "a file, not a folder").has_value());
  auto opened = open_spool(PERCH, base_);
  ASSERT_FALSE(opened.has_value());
  const auto* folder = std::get_if<FolderError>(&opened.error().cause);
  ASSERT_NE(folder, nullptr) << debug_text(opened.error());
  // The error names the folder it tried to create, not base_.
  EXPECT_EQ(folder->folder, base_ / PERCH);
  EXPECT_TRUE(folder->cause) << "the file-system error is carried";
}

TEST_F(Spool, AnOlderSpoolGainsTheMissingColumnsAndItsRowsWait) {
  // One table lacks both flag columns, the other lacks only deferred.
  const std::string old_tables[] = {
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)",
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
      "delivered INTEGER NOT NULL DEFAULT 0)",
  };
  for (const std::string& old_table : old_tables) {
    // The spool is rebuilt from scratch for each old schema, so each case starts alone.
    ASSERT_TRUE(fs::remove_all(base_).has_value());
    ASSERT_TRUE(fs::create_dir_all(base_ / PERCH).has_value());
    exec(old_table +
         "; INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), ('b', 'two', 2)");
    // Opening adds the missing columns with their default 0, so old rows count as waiting and not
    // deferred.
    EXPECT_EQ(pending_count(PERCH, base_), Result<std::int64_t>(2)) << old_table;
    EXPECT_EQ(pending_count_non_deferred(PERCH, base_), Result<std::int64_t>(2)) << old_table;
    EXPECT_EQ(
        int_of("SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name IN ('delivered', 'deferred')"),
        2);
    auto drained = drain_non_deferred(PERCH, base_);
    // Rows come out in id order, each prefixed with its sender.
    EXPECT_EQ(drained, (Result<std::vector<std::string>>(
                           std::vector<std::string>{"__REPLY_TO__:a\none", "__REPLY_TO__:b\ntwo"})));
  }
}

TEST_F(Spool, ARowExpiresOnlyOnceCreatedAtPlusTtlIsBeforeNow) {
  open_fresh();
  // Row a expires at 100 + 10 = 110; the rows with ttl 0 or below never expire.
  exec(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
      "('a', 'expiring', 100, 10), ('b', 'forever', 100, 0), ('c', 'negative', 100, -5)");
  // At now 110 row a is still counted, since it expires only when 110 is before now; at 111 it is
  // gone. The last now lies past the range of a 32-bit signed integer.
  const struct {
    std::int64_t now;
    std::int64_t counted;
  } cases[] = {{109, 3}, {110, 3}, {111, 2}, {4'000'000'000, 2}};
  for (const auto& c : cases) {
    // Passing now makes the count use that fixed clock instead of the wall clock.
    EXPECT_EQ(pending_count(PERCH, base_, c.now), Result<std::int64_t>(c.counted)) << c.now;
    EXPECT_EQ(pending_count_non_deferred(PERCH, base_, c.now), Result<std::int64_t>(c.counted)) << c.now;
  }
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM messages"), 3) << "counting deletes nothing";

  auto db = raw();
  // purge_expired works on an open connection with the given now and keeps the same boundary: 110
  // deletes nothing, 111 deletes row a.
  ASSERT_TRUE(purge_expired(db, 110).has_value());
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM messages"), 3);
  ASSERT_TRUE(purge_expired(db, 111).has_value());
  EXPECT_EQ(text_of("SELECT group_concat(body) FROM messages"), "forever,negative");
}

TEST_F(Spool, ReadsAndDrainsPurgeExpiredRowsFirst) {
  open_fresh();
  // A creation time a million seconds ahead keeps this row alive whatever the real clock says,
  // while created_at 100 with ttl 10 is long past.
  const std::string far = std::to_string(wall_epoch() + 1'000'000);
  exec(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
      "('', 'gone', 100, 10), ('', 'alive', " +
      far + ", 10)");
  // peek_all purges before reading, so the expired row is deleted from the table, not just hidden.
  auto rows = peek_all(PERCH, base_);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "alive");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM messages"), 1);
  // An empty sender gives the bare body with no reply prefix.
  EXPECT_EQ(drain_all(PERCH, base_), (Result<std::vector<std::string>>(std::vector<std::string>{"alive"})));
}

TEST_F(Spool, StoringWritesTheRowThenTheMarkerInTheKiveryFolder) {
  const path perch_home = home_ / "kivery" / PERCH;
  // The perch's kivery folder must exist for the marker to be written.
  ASSERT_TRUE(fs::create_dir_all(perch_home).has_value());
  const std::int64_t before = wall_epoch();
  ASSERT_TRUE(spool_message(PERCH, "", "no sender", base_).has_value());
  const std::int64_t after = wall_epoch();
  EXPECT_TRUE(fs::exists(perch_home / ".has-messages"));
  EXPECT_EQ(text_of("SELECT from_id FROM messages"), "");
  const std::int64_t created = int_of("SELECT created_at FROM messages");
  // created_at is wall-clock seconds taken during the call.
  EXPECT_TRUE(before <= created && created <= after) << created;
  // ttl, delivered and deferred must all start at zero for a plain store.
  EXPECT_EQ(int_of("SELECT ttl_seconds + delivered + deferred FROM messages"), 0);

  // A perch without a folder in the kivery directory: stored, no marker, no folder made.
  ASSERT_TRUE(spool_message_deferred("elsewhere", "x", "y", base_).has_value());
  EXPECT_FALSE(fs::exists(home_ / "kivery" / "elsewhere"));
  // The deferred store sets deferred to 1, and the other perch has a spool file of its own.
  EXPECT_EQ(text_of("SELECT deferred || body FROM messages", "elsewhere"), "1y");

  // A refused insert leaves no marker behind.
  ASSERT_TRUE(fs::remove_file(perch_home / ".has-messages").has_value());
  // The trigger makes every insert abort.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto refused = spool_message(PERCH, "a", "b", base_);
  ASSERT_FALSE(refused.has_value());
  const auto* error = std::get_if<sqlite::Error>(&refused.error().cause);
  ASSERT_NE(error, nullptr);
  // The SQLite error is carried whole, with its extended code.
  EXPECT_EQ(error->extended_code, SQLITE_CONSTRAINT_TRIGGER);
  // The marker is written only after the row is stored, so a refused insert leaves none.
  EXPECT_FALSE(fs::exists(perch_home / ".has-messages"));
}

TEST_F(Spool, EmptyTextsAreStoredAsEmptyTextsWhateverViewHoldsThem) {
  // A default string_view has a null data pointer; both views must store the empty text, as sender
  // or as body.
  for (const std::string_view empty : {std::string_view{}, std::string_view("")}) {
    EXPECT_TRUE(spool_message(PERCH, empty, "no sender", base_).has_value());
    EXPECT_TRUE(spool_message_deferred(PERCH, "alice", empty, base_).has_value());
  }
  // Drains go in id order: an empty sender gives the bare body, and an empty body still gets the
  // sender prefix with its trailing newline.
  EXPECT_EQ(drain_all(PERCH, base_),
            (Result<std::vector<std::string>>(std::vector<std::string>{
                "no sender", "__REPLY_TO__:alice\n", "no sender", "__REPLY_TO__:alice\n"})));
}

TEST_F(Spool, TextThatIsNotUtf8IsRefusedAndNothingIsStored) {
  const path marker = home_ / "kivery" / PERCH / ".has-messages";
  ASSERT_TRUE(fs::create_dir_all(marker.parent_path()).has_value());
  // Each case holds bytes that are not valid UTF-8 in the sender or the body, one of them a
  // multibyte sequence cut short.
  const struct {
    std::string_view from_id, body;
  } cases[] = {{"alice", "caf\xe9"}, {"\xff", "body"}, {"a", "\xed\xa0\x80"}, {"a", "cut \xe2\x82"}};
  for (const auto& c : cases) {
    // Both store functions share one signature, so each case is tried both deferred and not.
    for (auto* store : {&spool_message, &spool_message_deferred}) {
      auto refused = store(PERCH, c.from_id, c.body, base_);
      ASSERT_FALSE(refused.has_value()) << c.body;
      const auto* error = std::get_if<sqlite::Error>(&refused.error().cause);
      ASSERT_NE(error, nullptr) << debug_text(refused.error());
      EXPECT_EQ(error->kind, sqlite::ErrorKind::invalid_utf8);
    }
  }
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM messages"), 0);
  // The marker folder exists, yet no marker appears, since nothing was stored.
  EXPECT_FALSE(fs::exists(marker));
  // Nothing blocks the messages that come after.
  ASSERT_TRUE(spool_message(PERCH, "alice", "good", base_).has_value());
  EXPECT_EQ(drain_one(PERCH, base_),
            (Result<std::optional<std::string>>(std::string("__REPLY_TO__:alice\ngood"))));
}

// QEP_HOME may be a relative path, and then one that begins with "file:". Each perch still
// has a spool of its own in its folder under that home.
TEST_F(Spool, AHomeWhosePathBeginsWithFileHoldsEachPerchsOwnSpool) {
  for (const std::string home : {"file:h?mode=memory&x", "file:shared#"}) {
    ASSERT_TRUE(testing_support::in_child_at(tmp_.path(), [&] {
      if (!platform::env::set("QEP_HOME", home)) return false;
      // kivery_dir is resolved from the relative QEP_HOME inside the child, and p1 and p2 get
      // separate spools under it.
      const path kivery = common::kivery::kivery_dir();
      return spool_message("p1", "a", "for p1", kivery).has_value() &&
             spool_message("p2", "a", "for p2", kivery).has_value() &&
             pending_count("p1", kivery) == Result<std::int64_t>(1);
    })) << home;
    // The parent reads the same spools through the absolute path.
    const path kivery = tmp_.path() / home / "kivery";
    for (const std::string perch : {"p1", "p2"}) {
      EXPECT_TRUE(fs::exists(kivery / perch / "spool.db")) << home;
      EXPECT_EQ(drain_all(perch, kivery),
                (Result<std::vector<std::string>>(std::vector<std::string>{"__REPLY_TO__:a\nfor " + perch})))
          << home;
    }
  }
  // Had a home been taken as an SQLite URI, a file named shared would appear in tmp_.
  EXPECT_FALSE(fs::exists(tmp_.path() / "shared")) << "the URI's file";
}

TEST_F(Spool, DrainOneTakesTheOldestWaitingRowThenTheNextThenNothing) {
  open_fresh();
  // Row a is deferred; drain_one ignores that flag and takes rows by id.
  exec(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES "
      "('alice', 'first', 1, 0, 1), ('', 'second', 2, 0, 0)");
  using One = Result<std::optional<std::string>>;
  EXPECT_EQ(drain_one(PERCH, base_), One(std::string("__REPLY_TO__:alice\nfirst")));
  // An empty sender gives the bare body.
  EXPECT_EQ(drain_one(PERCH, base_), One(std::string("second")));
  // With no row waiting, the answer is an empty optional, not an error.
  EXPECT_EQ(drain_one(PERCH, base_), One(std::nullopt));
  // Draining marks rows delivered rather than deleting them.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM messages WHERE delivered = 1"), 2);
}

TEST_F(Spool, DeferredRowsWaitForEveryDrainButTheNonDeferredOne) {
  open_fresh();
  exec(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES "
      "('a', 'deferred', 1, 0, 1), ('b', 'normal', 2, 0, 0)");
  auto rows = peek_all(PERCH, base_);
  ASSERT_TRUE(rows.has_value());
  // peek_all lists deferred rows too, in id order.
  EXPECT_EQ(*rows, (std::vector<SpoolRow>{{1, "a", "deferred", 1}, {2, "b", "normal", 2}}));
  EXPECT_EQ(pending_count_non_deferred(PERCH, base_), Result<std::int64_t>(1));

  EXPECT_EQ(drain_non_deferred(PERCH, base_),
            (Result<std::vector<std::string>>(std::vector<std::string>{"__REPLY_TO__:b\nnormal"})));
  // A second drain finds nothing, because the first marked its rows delivered.
  EXPECT_EQ(drain_non_deferred(PERCH, base_), (Result<std::vector<std::string>>(std::vector<std::string>{})));
  // The deferred row is still counted as waiting.
  EXPECT_EQ(pending_count(PERCH, base_), Result<std::int64_t>(1));
  EXPECT_EQ(pending_count_non_deferred(PERCH, base_), Result<std::int64_t>(0));

  // drain_all takes deferred rows as well.
  EXPECT_EQ(drain_all(PERCH, base_),
            (Result<std::vector<std::string>>(std::vector<std::string>{"__REPLY_TO__:a\ndeferred"})));
  EXPECT_EQ(waiting(), 0);
}

TEST_F(Spool, RowsThatAreNotTextAreSkippedByListsAndRefusedByDrainOne) {
  open_fresh();
  // Written by another program: a BLOB body, then a body that is not UTF-8.
  exec(
      "INSERT INTO messages (from_id, body, created_at) VALUES ('a', X'6869', 1);"
      "INSERT INTO messages (from_id, body, created_at) VALUES ('b', CAST(X'FF' AS TEXT), 2);"
      "INSERT INTO messages (from_id, body, created_at) VALUES ('c', 'good', 3)");
  // Gives the error kind of a failed drain_one, or nothing if it succeeded; std::get throws if the
  // cause is not an SQLite error, which fails the test.
  auto kind_of_drain_one = [&]() -> std::optional<sqlite::ErrorKind> {
    auto one = drain_one(PERCH, base_);
    if (one) return std::nullopt;
    return std::get<sqlite::Error>(one.error().cause).kind;
  };
  // drain_one stops at the oldest waiting row, the blob, and reports it rather than skipping to a
  // readable row.
  EXPECT_EQ(kind_of_drain_one(), sqlite::ErrorKind::column_type);

  // peek_all and drain_all skip unreadable rows and return only the readable one.
  auto rows = peek_all(PERCH, base_);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "good");
  EXPECT_EQ(drain_all(PERCH, base_),
            (Result<std::vector<std::string>>(std::vector<std::string>{"__REPLY_TO__:c\ngood"})));
  EXPECT_EQ(waiting(), 2) << "unreadable rows stay waiting and counted";
  EXPECT_EQ(drain_all(PERCH, base_), (Result<std::vector<std::string>>(std::vector<std::string>{})));

  EXPECT_EQ(kind_of_drain_one(), sqlite::ErrorKind::column_type) << "still the oldest";
  // With row 1 marked by hand, the oldest waiting row is the non-UTF-8 text.
  exec("UPDATE messages SET delivered = 1 WHERE id = 1");
  EXPECT_EQ(kind_of_drain_one(), sqlite::ErrorKind::invalid_utf8);
}

TEST_F(Spool, MarkDeliveredAcceptsUnknownAndRepeatedIdsAndAnEmptyListOpensNothing) {
  open_fresh();
  exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), ('b', 'two', 2)");
  const std::int64_t ids[] = {2, 2, 99};
  // A repeated id and an id with no row are accepted; only row 2 gets marked.
  ASSERT_TRUE(mark_delivered(PERCH, ids, base_).has_value());
  EXPECT_EQ(text_of("SELECT group_concat(id || ':' || delivered) FROM messages"), "1:0,2:1");

  const path missing = tmp_.path() / "missing";
  // An empty list returns success without opening the spool, so the missing base is never created.
  EXPECT_TRUE(mark_delivered(PERCH, {}, missing).has_value());
  EXPECT_FALSE(fs::exists(missing));
}

// Another program's trigger refuses to mark row 2: every operation that marks it must
// leave all rows of its call waiting, the rows marked before the refusal included.
TEST_F(Spool, AFailedMarkLeavesEveryRowOfTheCallWaiting) {
  open_fresh();
  exec(
      "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), ('b', 'two', 2), ('c', 'three', 3);"
      "CREATE TRIGGER refuse BEFORE UPDATE OF delivered ON messages WHEN NEW.id = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Row 1 comes before row 2, so it would be marked before the trigger refuses row 2.
  const std::int64_t one_and_two[] = {1, 2};
  const std::pair<const char*, std::function<bool()>> operations[] = {
      {"drain_all", [&] { return drain_all(PERCH, base_).has_value(); }},
      {"drain_non_deferred", [&] { return drain_non_deferred(PERCH, base_).has_value(); }},
      {"mark_delivered", [&] { return mark_delivered(PERCH, one_and_two, base_).has_value(); }},
  };
  for (const auto& [name, operation] : operations) {
    EXPECT_FALSE(operation()) << name;
    // All three rows still wait after each failure, so row 1's mark was undone along with the
    // rest.
    EXPECT_EQ(waiting(), 3) << name;
  }
  // With row 1 delivered by hand, drain_one's oldest waiting row is row 2, which the trigger
  // refuses.
  exec("UPDATE messages SET delivered = 1 WHERE id = 1");
  EXPECT_FALSE(drain_one(PERCH, base_).has_value());
  // Only row 1 has left the count; rows 2 and 3 still wait.
  EXPECT_EQ(waiting(), 2);
}

// ---- several processes on one spool ----

constexpr int WRITERS = 4;
// 4 × 500 = 2000 messages in all; sender_of and body_of give each one a distinct text.
constexpr int MESSAGES_PER_WRITER = 500;

std::string sender_of(int writer) { return "w" + std::to_string(writer); }
std::string body_of(int writer, int i) { return "m-" + std::to_string(writer) + "-" + std::to_string(i); }

// Runs `work` in a child process; the child's exit status is 0 only when `work` returned
// true. _exit skips the parent's destructors (the scratch folder must outlive the child).
pid_t spawn(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = false;
    try {
      // An exception in the child counts as failure and cannot unwind into the parent's test code.
      ok = work();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  return pid;
}

bool exited_cleanly(pid_t pid) {
  int status = 0;
  // Blocks until the child ends; true only for a normal exit with status 0.
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<pid_t> spawn_writers(const path& base) {
  std::vector<pid_t> writers;
  for (int w = 0; w < WRITERS; ++w)
    writers.push_back(spawn([=] {
      for (int i = 0; i < MESSAGES_PER_WRITER; ++i)
        if (!spool_message("shared-perch", sender_of(w), body_of(w, i), base)) return false;
      return true;
    }));
  return writers;
}

class SharedSpool : public Spool {
 protected:
  // Every text drained, with the number of times it was drained.
  std::map<std::string, int> seen_;
  // Counts each text, so a text drained twice shows as 2.
  void record(const std::vector<std::string>& texts) {
    for (const auto& t : texts) ++seen_[t];
  }
  void expect_each_message_drained_once() {
    // Equal size, together with the per-message checks below, means no text was missing, repeated
    // or unknown.
    EXPECT_EQ(seen_.size(), static_cast<std::size_t>(WRITERS * MESSAGES_PER_WRITER));
    for (int w = 0; w < WRITERS; ++w)
      for (int i = 0; i < MESSAGES_PER_WRITER; ++i) {
        const auto text = "__REPLY_TO__:" + sender_of(w) + "\n" + body_of(w, i);
        const auto found = seen_.find(text);
        ASSERT_TRUE(found != seen_.end()) << "never drained: " << text;
        ASSERT_EQ(found->second, 1) << "drained more than once: " << text;
      }
    // After all drains, none of the 2000 rows is left waiting.
    EXPECT_EQ(pending_count("shared-perch", base_), Result<std::int64_t>(0));
    // The file must still pass SQLite's integrity check after concurrent writes from several
    // processes.
    EXPECT_EQ(text_of("PRAGMA integrity_check", "shared-perch"), "ok");
  }
  void SetUp() override {
    // Keeps QEP_HOME pointed at the scratch home for these tests too.
    Spool::SetUp();
    // Made once up front, so the writers start on a spool that is already in WAL mode.
    ASSERT_TRUE(open_spool("shared-perch", base_).has_value());
  }
};

TEST_F(SharedSpool, FourWritersAndADrainerLoseAndRepeatNothing) {
  const auto writers = spawn_writers(base_);
  std::size_t running = writers.size();
  std::set<pid_t> done;
  // The parent drains while the writers run, polling each unfinished writer without blocking.
  while (running > 0) {
    auto texts = drain_all("shared-perch", base_);
    ASSERT_TRUE(texts.has_value()) << shown(texts);
    record(*texts);
    for (pid_t pid : writers) {
      int status = 0;
      // done keeps a reaped pid from being waited on again.
      if (done.count(pid) == 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed";
        done.insert(pid);
        --running;
      }
    }
  }
  // A last drain after every writer exited takes the rows stored after the loop's final drain.
  auto rest = drain_all("shared-perch", base_);
  ASSERT_TRUE(rest.has_value()) << shown(rest);
  record(*rest);
  expect_each_message_drained_once();
}

TEST_F(SharedSpool, TwoConcurrentDrainersNeverTakeTheSameRow) {
  const path writers_done = tmp_.path() / "writers-done";
  // A drainer keeps going until a drain that started after the writers finished finds
  // nothing; it hands back what it drained as NUL-separated texts.
  auto drainer = [&](const path& out, bool one_at_a_time) {
    // base_ is copied, so the child holds its own path.
    return spawn([=, base = base_] {
      std::string drained;
      for (;;) {
        // The flag is read before draining, so an empty drain proves nothing was left once the
        // writers had finished; read after, the loop could stop on an empty drain that began
        // before the last rows were stored.
        const bool finished = fs::exists(writers_done);
        std::vector<std::string> texts;
        if (one_at_a_time) {
          auto one = drain_one("shared-perch", base);
          if (!one) return false;
          if (*one) texts.push_back(**one);
        } else {
          auto all = drain_all("shared-perch", base);
          if (!all) return false;
          texts = std::move(*all);
        }
        // Each text is ended with a NUL; the bodies written here contain none, so the parent's
        // split recovers them exactly.
        for (const auto& t : texts) drained.append(t).push_back('\0');
        if (finished && texts.empty()) break;
      }
      return fs::write_file(out, drained).has_value();
    });
  };
  const path all_out = tmp_.path() / "drain_all.out";
  const path one_out = tmp_.path() / "drain_one.out";
  const pid_t all = drainer(all_out, false);
  const pid_t one = drainer(one_out, true);
  // The drainers start before the writers so their drains overlap the writes; the marker is
  // written only after every writer has been reaped.
  for (pid_t writer : spawn_writers(base_)) EXPECT_TRUE(exited_cleanly(writer)) << "writer failed";
  ASSERT_TRUE(fs::write_file(writers_done, "").has_value());
  EXPECT_TRUE(exited_cleanly(all)) << "drain_all drainer failed";
  EXPECT_TRUE(exited_cleanly(one)) << "drain_one drainer failed";

  std::size_t from_one = 0;
  for (const path& out : {all_out, one_out}) {
    auto bytes = fs::read_bytes(out);
    ASSERT_TRUE(bytes.has_value());
    std::vector<std::string> texts;
    // Every text ends with a NUL, so the loop stops after the last one without producing an empty
    // piece.
    for (std::size_t start = 0, end; (end = bytes->find('\0', start)) != std::string::npos; start = end + 1)
      texts.push_back(bytes->substr(start, end - start));
    if (out == one_out) from_one = texts.size();
    record(texts);
  }
  expect_each_message_drained_once();
  EXPECT_GT(from_one, 0u) << "drain_one never got a row: the drains did not overlap";
}

}  // namespace
