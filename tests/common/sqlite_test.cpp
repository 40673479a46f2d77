#include "common/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../support/in_dir.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "selftest/env.h"

namespace {

using namespace common::sqlite;
using std::chrono::milliseconds;

// Members are initialised in declaration order, so `tmp_` must stay declared before `file_`, whose
// initialiser reads `tmp_.path()`.
class Sqlite : public ::testing::Test {
 protected:
  Connection open_db(milliseconds busy = milliseconds(5000)) {
    auto db = Connection::open(file_, busy);
    // Throwing turns a failed open into a test error that carries the wrapper's debug text.
    if (!db) throw std::runtime_error(debug_text(db.error()));
    return std::move(*db);
  }
  selftest::TempDir tmp_;
  std::filesystem::path file_ = tmp_.path() / "t.db";
};

TEST_F(Sqlite, OpenCreatesTheFileAndStatementsRoundTripTextsAndIntegers) {
  auto db = open_db();
  EXPECT_TRUE(platform::fs::exists(file_));
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a TEXT, b INTEGER); CREATE TABLE u (x)").has_value());
  // The integer has magnitude 2^53 + 1, which a double cannot hold exactly, so the equality at the
  // read holds only if the value travels as a 64-bit integer.
  ASSERT_TRUE(db.execute("INSERT INTO t (a, b) VALUES (?1, ?2)",
                         {std::string_view("h\xc3\xa9"), std::int64_t{-9007199254740993}})
                  .has_value());
  auto select = db.prepare("SELECT a, b FROM t");
  ASSERT_TRUE(select.has_value());
  ASSERT_EQ(select->step(), Result<bool>(true));
  EXPECT_EQ(select->column_text(0), Result<std::string>("h\xc3\xa9"));
  EXPECT_EQ(select->column_int64(1), Result<std::int64_t>(-9007199254740993));
  EXPECT_EQ(select->step(), Result<bool>(false));
  // Once `step` has returned false there is no current row, and a column read reports
  // `column_type` rather than a value.
  EXPECT_EQ(select->column_int64(1).error().kind, ErrorKind::column_type) << "no row, no column";
}

TEST_F(Sqlite, ColumnReadsRefuseOtherTypesAndInvalidUtf8) {
  auto db = open_db();
  // The columns hold an integer, a text, a blob, a NULL, a real and a text cast from a byte that
  // is not valid UTF-8. Index 6 lies past the last column.
  auto select = db.prepare("SELECT 1, 'one', X'00', NULL, 1.5, CAST(X'FF' AS TEXT)");
  ASSERT_TRUE(select.has_value());
  ASSERT_EQ(select->step(), Result<bool>(true));
  const struct {
    int column;
    bool as_text;
    ErrorKind kind;
  } refused[] = {
      {0, true, ErrorKind::column_type},  {1, false, ErrorKind::column_type},
      {2, true, ErrorKind::column_type},  {2, false, ErrorKind::column_type},
      {3, true, ErrorKind::column_type},  {3, false, ErrorKind::column_type},
      {4, false, ErrorKind::column_type}, {5, true, ErrorKind::invalid_utf8},
      {6, false, ErrorKind::column_type},  // no such column
  };
  // Every row of the table is a failure, so `error()` is only taken on results that hold one.
  for (const auto& c : refused) {
    const ErrorKind kind =
        c.as_text ? select->column_text(c.column).error().kind : select->column_int64(c.column).error().kind;
    EXPECT_EQ(kind, c.kind) << "column " << c.column;
  }
}

TEST_F(Sqlite, ErrorsCarryPrimaryAndExtendedCodesAndSqlitesMessage) {
  auto db = open_db();
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::sqlite);
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;

  ASSERT_TRUE(db.execute_batch("CREATE TABLE k (id INTEGER PRIMARY KEY, v TEXT NOT NULL)").has_value());
  auto null = db.execute("INSERT INTO k (v) VALUES (NULL)");
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().code, SQLITE_CONSTRAINT);
  EXPECT_EQ(null.error().extended_code, SQLITE_CONSTRAINT_NOTNULL);

  // Table `k` was created above, so this batch fails with SQLite's own message.
  auto batch = db.execute_batch("CREATE TABLE k (x)");
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().code, SQLITE_ERROR);
  EXPECT_NE(batch.error().message.find("already exists"), std::string::npos) << batch.error().message;
}

TEST_F(Sqlite, OpenRefusesPathsSqliteCannotTakeAndReportsCannotOpen) {
  // The embedded NUL and the byte that is not UTF-8 are refused by the wrapper as `invalid_path`.
  // The missing folder passes that check and fails inside SQLite with `SQLITE_CANTOPEN`.
  for (const std::string& name : {std::string("a\0b", 3), std::string("\xff.db")}) {
    auto db = Connection::open(tmp_.path() / name, milliseconds(0));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind, ErrorKind::invalid_path);
  }
  auto missing = Connection::open(tmp_.path() / "no-such-dir" / "t.db", milliseconds(0));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, SQLITE_CANTOPEN);
}

TEST_F(Sqlite, EmptyTextsBindAsTextsAndTextsThatAreNotUtf8AreRefused) {
  auto db = open_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a TEXT NOT NULL)").has_value());
  // A default `string_view` has a null data pointer. The column is NOT NULL, so the inserts
  // succeed only if both views bind as empty text rather than as NULL.
  for (const std::string_view empty : {std::string_view{}, std::string_view("")}) {
    auto stored = db.execute("INSERT INTO t (a) VALUES (?1)", {empty});
    EXPECT_TRUE(stored.has_value()) << debug_text(stored.error());
  }
  // Each of these is refused before the statement runs, so only the two empty rows reach the
  // table.
  for (const std::string_view bad : {"caf\xe9", "\xff", "\xed\xa0\x80", "ok\xe2\x82"}) {
    auto refused = db.execute("INSERT INTO t (a) VALUES (?1)", {bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_utf8);
  }
  // Two empty-text rows give "text:0,text:0". A NULL binding would have failed the NOT NULL
  // insert.
  auto select = db.prepare("SELECT group_concat(typeof(a) || ':' || length(a)) FROM t");
  ASSERT_TRUE(select.has_value());
  ASSERT_EQ(select->step(), Result<bool>(true));
  EXPECT_EQ(select->column_text(0), Result<std::string>("text:0,text:0"));
}

TEST_F(Sqlite, ARelativeNameThatBeginsWithFileIsThatFileNotAUri) {
  const std::string names[] = {"file:t.db?mode=memory&x", "file:shared#t.db"};
  // The child runs with its working folder at `tmp_`, so the relative names resolve there without
  // changing the parent's working folder.
  ASSERT_TRUE(testing_support::in_child_at(tmp_.path(), [&] {
    for (const std::string& name : names) {
      auto db = Connection::open(name, milliseconds(5000));
      if (!db || !db->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1)")) return false;
    }
    return true;
  }));
  // The names are reopened here by absolute path; finding the row shows that each name was created
  // as a literal file name.
  for (const std::string& name : names) {
    auto db = Connection::open(tmp_.path() / name, milliseconds(5000));
    ASSERT_TRUE(db.has_value()) << name;
    auto count = db->prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(count.has_value()) << name << ": " << debug_text(count.error());
    ASSERT_EQ(count->step(), Result<bool>(true));
    EXPECT_EQ(count->column_int64(0), Result<std::int64_t>(1)) << name;
  }
  // Had the second name been taken as a URI, SQLite would have created a file named `shared`.
  EXPECT_FALSE(platform::fs::exists(tmp_.path() / "shared")) << "the URI's file";
}

TEST_F(Sqlite, ClosingRollsBackAnOpenTransaction) {
  {
    // This connection closes at the end of the block while its transaction is still open.
    auto db = open_db();
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t (x)").has_value());
    ASSERT_TRUE(db.execute_batch("BEGIN IMMEDIATE").has_value());
    ASSERT_TRUE(db.execute("INSERT INTO t (x) VALUES (?1)", {std::int64_t{1}}).has_value());
  }
  auto db = open_db();
  auto count = db.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.has_value());
  ASSERT_EQ(count->step(), Result<bool>(true));
  EXPECT_EQ(count->column_int64(0), Result<std::int64_t>(0));
}

TEST_F(Sqlite, AWriterWaitsOutItsBusyTimeoutThenGetsTheBusyError) {
  auto holder = open_db();
  ASSERT_TRUE(holder.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (x)").has_value());
  // The holder now keeps the write lock. The second connection's zero timeout makes its own `BEGIN
  // IMMEDIATE` fail at once instead of waiting.
  ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE").has_value());
  auto other = open_db(milliseconds(0));
  auto begin = other.execute_batch("BEGIN IMMEDIATE");
  ASSERT_FALSE(begin.has_value());
  EXPECT_EQ(begin.error().code, SQLITE_BUSY);
}

// The spool and the registry open through one sequence: WAL, the busy pragma at the open's
// bound, then their schema; a schema that fails is the open's error.
TEST_F(Sqlite, OpenDatabaseSetsWalAndTheBusyPragmaThenRunsTheSchema) {
  auto db = open_database(file_, milliseconds(1234), "CREATE TABLE IF NOT EXISTS t (x)");
  ASSERT_TRUE(db.has_value()) << debug_text(db.error());
  // `busy_timeout` answers with an integer. `column_text` refuses it, so the fallback gives
  // "1234", and -1 marks a value that is neither text nor integer.
  const auto text_of = [&](std::string_view sql) {
    auto statement = db->prepare(sql);
    if (!statement || statement->step() != Result<bool>(true)) return std::string("no row");
    auto as_text = statement->column_text(0);
    return as_text ? *as_text : std::to_string(statement->column_int64(0).value_or(-1));
  };
  EXPECT_EQ(text_of("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text_of("PRAGMA busy_timeout"), "1234");
  EXPECT_EQ(text_of("SELECT name FROM sqlite_master"), "t");
  // Reopening the same file runs the schema again, so it must be idempotent; the schema without IF
  // NOT EXISTS fails on the existing table.
  EXPECT_TRUE(open_database(file_, milliseconds(1234), "CREATE TABLE IF NOT EXISTS t (x)").has_value());
  const auto broken = open_database(file_, milliseconds(1234), "CREATE TABLE t (x)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "table t already exists");
}

}  // namespace

namespace {

// A database path past SQLite's limit is refused by a message that names the path and the
// limit (SQLite itself says only "unable to open database file"); one at the limit opens.
TEST_F(Sqlite, APathPastSqlitesLimitIsRefusedNamingItAndTheLimit) {
  const std::size_t limit = common::sqlite::max_path_bytes();
  EXPECT_EQ(limit, 504u) << "the unix file system's 512 bytes less \"-journal\"";
  auto dir = tmp_.path();
  // Appending 50-byte folder names until the path is within 60 bytes of the limit leaves a final
  // name of roughly 9 to 60 bytes. That stays under a single name's length bound.
  while (dir.native().size() + 60 < limit) {
    dir /= std::string(50, 'd');
    ASSERT_TRUE(platform::fs::create_dir(dir).has_value());
  }
  for (const std::size_t bytes : {limit, limit + 1}) {
    // The 1 accounts for the separator. For example, a 460-byte folder needs a 43-byte name to
    // make a 504-byte path.
    const auto file = dir / std::string(bytes - dir.native().size() - 1, 'f');
    ASSERT_EQ(file.native().size(), bytes);
    auto db = Connection::open(file, milliseconds(5000));
    if (bytes <= limit) {
      ASSERT_TRUE(db.has_value()) << debug_text(db.error());
      EXPECT_TRUE(db->execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (x)").has_value());
      continue;
    }
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind, ErrorKind::invalid_path);
    EXPECT_EQ(db.error().message,
              platform::text::quoted(file.native()) +
                  " is 505 bytes long, longer than the 504 bytes that SQLite takes for a database path");
  }
}

}  // namespace
