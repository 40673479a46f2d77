/*
 * Keeps one SQLite spool of messages for each perch id, in a folder named after the id under a
 * base directory, and stores, counts, peeks at and drains its rows. Every public operation opens
 * its own connection through open_spool, which checks the id, makes the folder, applies the schema
 * and adds the `delivered` and `deferred` columns to older spools. Delivery never deletes a row:
 * drains and mark_delivered set `delivered` to 1, and in this file only the purge deletes,
 * removing rows whose time to live has run out. Drains take the write lock with BEGIN IMMEDIATE,
 * then purge, read, mark through Marks and commit, so a failure anywhere leaves their rows
 * waiting. The checks at the end build spools in temporary directories and verify these rules.
 */
#include "common/spool.h"

#include <chrono>
#include <utility>

#include "common/id_validate.h"
#include "common/kivery.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace common::spool {
namespace {

// Run on every open. On a spool made with the full schema both fail (the column exists);
// on an older spool they add the missing column with the default 0, so its rows wait.
constexpr std::string_view ADD_DELIVERED =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view ADD_DEFERRED =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

// A `ttl_seconds` of 0 or less never expires. With created_at 1000 and ttl 60, the row stays at
// now 1060 (1060 < 1060 is false) and is deleted from now 1061 on.
constexpr std::string_view PURGE =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
// store always binds ttl_seconds 0 as ?4, so rows stored through spool_message and
// spool_message_deferred never expire.
constexpr std::string_view INSERT =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view INSERT_DEFERRED =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
// The counts test the reverse of PURGE's condition, so a row that has expired but not yet been
// purged is not counted. With created_at 1000 and ttl 60, the row counts at now 1060 and not at
// 1061. Counting itself purges nothing.
constexpr std::string_view COUNT =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view COUNT_NON_DEFERRED =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// The list reads have no expiry filter; they depend on the purge that peek_all and begin_drain run
// just before them. Ascending id gives the same order in peeks and drains.
constexpr std::string_view PEEK_ALL =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view READ_ALL =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view READ_NON_DEFERRED =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
// The lowest undelivered id, whether deferred or not.
constexpr std::string_view READ_ONE =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr std::string_view MARK = "UPDATE messages SET delivered = 1 WHERE id = ?1";

// Wraps a SQLite error as the cause of a SpoolError, which lets helpers return it from any
// function whose Result holds a SpoolError.
std::unexpected<SpoolError> failed(sqlite::Error error) {
  return std::unexpected(SpoolError{std::move(error)});
}

// Whole seconds since 1970, read afresh by each operation that needs them.
std::int64_t now_epoch_secs() { return platform::clock::now_epoch_seconds(); }

// A row as the reads see it; created_at only for peek_all.
struct Record {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
};

// Column positions match the SELECT lists above: id, from_id, body, then created_at, which only
// PEEK_ALL selects. The READ_* queries have three columns, so their callers pass false. Each
// column is checked before anything is kept, and the first failed read returns its error.
sqlite::Result<Record> read_record(const sqlite::Statement& row, bool with_created_at) {
  Record record;
  auto id = row.column_int64(0);
  if (!id) return std::unexpected(id.error());
  auto from_id = row.column_text(1);
  if (!from_id) return std::unexpected(from_id.error());
  auto body = row.column_text(2);
  if (!body) return std::unexpected(body.error());
  record.id = *id;
  record.from_id = std::move(*from_id);
  record.body = std::move(*body);
  if (with_created_at) {
    auto created_at = row.column_int64(3);
    if (!created_at) return std::unexpected(created_at.error());
    record.created_at = *created_at;
  }
  return record;
}

// Every readable row of a list read, in order. A row that cannot be read is skipped (it
// stays waiting); a failure of the stepping itself ends the list without an error.
Result<std::vector<Record>> read_records(sqlite::Connection& db, std::string_view sql, bool with_created_at) {
  auto statement = db.prepare(sql);
  if (!statement) return failed(statement.error());
  std::vector<Record> records;
  for (;;) {
    auto row = statement->step();
    if (!row || !*row) break;
    // A skipped row is neither returned nor marked by drain_list, so it stays at delivered = 0 and
    // comes up again on every later drain.
    if (auto record = read_record(*statement, with_created_at)) records.push_back(std::move(*record));
  }
  return records;
}

// Runs the mark statement for one row id after another on one connection. It is prepared
// at the first mark and reused for the rest, so a drain of many rows pays one prepare, not
// one per row. Declare it after its connection: it must be finalized first.
class Marks {
 public:
  // Holds only a reference: the connection must outlive this object.
  explicit Marks(sqlite::Connection& db) : db_(db) {}

  Result<void> mark(std::int64_t id) {
    if (statement_) {
      // An already-run statement is reset before it is bound again, so it can run for the next id.
      statement_->reset();
    } else {
      auto prepared = db_.prepare(MARK);
      if (!prepared) return failed(prepared.error());
      statement_.emplace(std::move(*prepared));
    }
    if (auto bound = statement_->bind(1, id); !bound) return failed(bound.error());
    if (auto ran = statement_->run(); !ran) return failed(ran.error());
    return {};
  }

 private:
  sqlite::Connection& db_;
  std::optional<sqlite::Statement> statement_;
};

// A drain runs its purge, read and marks in one immediate transaction: the write lock is
// held from before the read until the commit, so a concurrent drain cannot read the same
// rows, and a failed mark or commit leaves every row of the call waiting (closing the
// connection rolls the transaction back).
Result<sqlite::Connection> begin_drain(std::string_view perch_id, const path& base_dir) {
  // An open failure (bad id, folder, database) is returned unchanged as a SpoolError.
  auto db = open_spool(perch_id, base_dir);
  if (!db) return db;
  if (auto begin = db->execute_batch("BEGIN IMMEDIATE"); !begin) return failed(begin.error());
  // The purge runs inside the transaction, so the read that follows sees no expired rows. A failed
  // purge returns before COMMIT, which leaves the spool as it was.
  if (auto purged = purge_expired(*db); !purged) return std::unexpected(purged.error());
  return db;
}

Result<void> commit(sqlite::Connection& db) {
  if (auto committed = db.execute_batch("COMMIT"); !committed) return failed(committed.error());
  return {};
}

Result<std::vector<std::string>> drain_list(std::string_view perch_id, const path& base_dir,
                                            std::string_view read_sql) {
  // Rows are marked and their texts collected in read order. `marks` is declared after `db`, so
  // its statement is finalized before the connection closes.
  auto db = begin_drain(perch_id, base_dir);
  if (!db) return std::unexpected(db.error());
  auto records = read_records(*db, read_sql, false);
  if (!records) return std::unexpected(records.error());
  std::vector<std::string> texts;
  texts.reserve(records->size());
  Marks marks(*db);
  for (const Record& record : *records) {
    if (auto marked = marks.mark(record.id); !marked) return std::unexpected(marked.error());
    texts.push_back(drained_text(record.from_id, record.body));
  }
  // Texts are returned only after the commit; if it fails, the caller gets an error and every row
  // of the call remains waiting.
  if (auto committed = commit(*db); !committed) return std::unexpected(committed.error());
  return texts;
}

Result<void> store(std::string_view perch_id, std::string_view from_id, std::string_view body,
                   const path& base_dir, std::string_view insert_sql) {
  // The sender may be empty; drained_text then hands back the body alone.
  auto db = open_spool(perch_id, base_dir);
  if (!db) return std::unexpected(db.error());
  const std::int64_t now = now_epoch_secs();
  if (auto inserted = db->execute(insert_sql, {from_id, body, now, std::int64_t{0}}); !inserted)
    return failed(inserted.error());
  // The marker follows a stored row only; it goes to the kivery directory, where the
  // perch looks for it, whatever base directory holds the spool.
  kivery::touch_has_messages(perch_id);
  return {};
}

// `now` is bound as ?1, the expiry cut-off of the count queries; the overloads without `now` read
// the clock.
Result<std::int64_t> count(std::string_view perch_id, const path& base_dir, std::int64_t now,
                           std::string_view count_sql) {
  auto db = open_spool(perch_id, base_dir);
  if (!db) return std::unexpected(db.error());
  auto statement = db->prepare(count_sql);
  if (!statement) return failed(statement.error());
  if (auto bound = statement->bind(1, now); !bound) return failed(bound.error());
  // COUNT(*) always yields exactly one row, so only a step error is checked, not the no-row case.
  if (auto row = statement->step(); !row) return failed(row.error());
  auto value = statement->column_int64(0);
  if (!value) return failed(value.error());
  return *value;
}

}  // namespace

// std::visit needs an overload for each alternative of `cause`, so a new kind of spool error needs
// its own operator() here.
std::string debug_text(const SpoolError& error) {
  struct Show {
    std::string operator()(const sqlite::Error& e) const { return sqlite::debug_text(e); }
    std::string operator()(const FolderError& e) const {
      return "cannot create spool folder " + platform::text::quoted(e.folder.string()) + ": " +
             e.cause.message();
    }
    std::string operator()(const id_validate::InvalidId& e) const { return id_validate::debug_text(e); }
  };
  return std::visit(Show{}, error.cause);
}

// An empty sender gives the body unchanged. Otherwise the text is the prefix, the sender, a
// newline and the body; for sender "alice" and body "hi" it is the prefix followed by "alice\nhi".
// The reserve adds 1 for that newline.
std::string drained_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string text;
  text.reserve(REPLY_TO_PREFIX.size() + from_id.size() + 1 + body.size());
  text.append(REPLY_TO_PREFIX).append(from_id).append("\n").append(body);
  return text;
}

Result<sqlite::Connection> open_spool(std::string_view perch_id, const path& base_dir) {
  // The id becomes a folder name: anything but a valid perch id ("../x", "a/b", "") could
  // lead outside the base directory, so it is refused before any path is formed.
  if (!id_validate::validate_id(perch_id))
    return std::unexpected(SpoolError{id_validate::InvalidId{std::string(perch_id)}});

  const path folder = base_dir / perch_id;
  // Only a missing folder is created. create_dir_all also makes a missing base directory on the
  // way.
  if (!platform::fs::metadata(folder)) {
    if (auto made = platform::fs::create_dir_all(folder); !made)
      return std::unexpected(SpoolError{FolderError{folder, made.error()}});
  }

  // A path that is not valid UTF-8 or holds a NUL is refused here, before SQLite sees it.
  auto db = sqlite::open_database(folder / "spool.db", std::chrono::milliseconds(BUSY_TIMEOUT_MS), SCHEMA);
  if (!db) return failed(db.error());
  (void)db->execute_batch(std::string(ADD_DELIVERED));
  (void)db->execute_batch(std::string(ADD_DEFERRED));
  return std::move(*db);
}

// Reads the clock once and purges against that second.
Result<void> purge_expired(sqlite::Connection& db) { return purge_expired(db, now_epoch_secs()); }

// Without a surrounding transaction the delete commits on its own. Inside begin_drain it belongs
// to the drain's transaction.
Result<void> purge_expired(sqlite::Connection& db, std::int64_t now) {
  if (auto purged = db.execute(PURGE, {now}); !purged) return failed(purged.error());
  return {};
}

Result<void> spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                           const path& base_dir) {
  return store(perch_id, from_id, body, base_dir, INSERT);
}

Result<void> spool_message_deferred(std::string_view perch_id, std::string_view from_id,
                                    std::string_view body, const path& base_dir) {
  return store(perch_id, from_id, body, base_dir, INSERT_DEFERRED);
}

Result<std::int64_t> pending_count(std::string_view perch_id, const path& base_dir) {
  return pending_count(perch_id, base_dir, now_epoch_secs());
}

Result<std::int64_t> pending_count(std::string_view perch_id, const path& base_dir, std::int64_t now) {
  return count(perch_id, base_dir, now, COUNT);
}

Result<std::int64_t> pending_count_non_deferred(std::string_view perch_id, const path& base_dir) {
  return pending_count_non_deferred(perch_id, base_dir, now_epoch_secs());
}

Result<std::int64_t> pending_count_non_deferred(std::string_view perch_id, const path& base_dir,
                                                std::int64_t now) {
  return count(perch_id, base_dir, now, COUNT_NON_DEFERRED);
}

// Reads without marking, so repeated peeks give the same rows. Its purge is a write that runs in
// autocommit mode and stays even though nothing is marked.
Result<std::vector<SpoolRow>> peek_all(std::string_view perch_id, const path& base_dir) {
  auto db = open_spool(perch_id, base_dir);
  if (!db) return std::unexpected(db.error());
  if (auto purged = purge_expired(*db); !purged) return std::unexpected(purged.error());
  auto records = read_records(*db, PEEK_ALL, true);
  if (!records) return std::unexpected(records.error());
  std::vector<SpoolRow> rows;
  rows.reserve(records->size());
  for (Record& r : *records)
    rows.push_back(SpoolRow{r.id, std::move(r.from_id), std::move(r.body), r.created_at});
  return rows;
}

Result<std::vector<std::string>> drain_all(std::string_view perch_id, const path& base_dir) {
  return drain_list(perch_id, base_dir, READ_ALL);
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id, const path& base_dir) {
  return drain_list(perch_id, base_dir, READ_NON_DEFERRED);
}

// Unlike the list drains, a row that cannot be read fails the whole call, and the transaction is
// rolled back.
Result<std::optional<std::string>> drain_one(std::string_view perch_id, const path& base_dir) {
  auto db = begin_drain(perch_id, base_dir);
  if (!db) return std::unexpected(db.error());
  std::optional<Record> oldest;
  {
    // The block ends the read statement before the row is marked and the transaction committed.
    auto statement = db->prepare(READ_ONE);
    if (!statement) return failed(statement.error());
    auto row = statement->step();
    if (!row) return failed(row.error());
    if (*row) {
      auto record = read_record(*statement, false);
      if (!record) return failed(record.error());
      oldest = std::move(*record);
    }
  }
  if (oldest) {
    // A temporary Marks prepares the mark statement once, for the single row.
    if (auto marked = Marks(*db).mark(oldest->id); !marked) return std::unexpected(marked.error());
  }
  // The commit also runs when no row was found; that ends the transaction and keeps the purge's
  // deletions.
  if (auto committed = commit(*db); !committed) return std::unexpected(committed.error());
  if (!oldest) return std::nullopt;
  return drained_text(oldest->from_id, oldest->body);
}

Result<void> mark_delivered(std::string_view perch_id, std::span<const std::int64_t> ids,
                            const path& base_dir) {
  // An empty list returns before open_spool, so it succeeds without checking the id or creating
  // the folder.
  if (ids.empty()) return {};
  auto db = open_spool(perch_id, base_dir);
  if (!db) return std::unexpected(db.error());
  if (auto begin = db->execute_batch("BEGIN IMMEDIATE"); !begin) return failed(begin.error());
  // On a failure the connection closes uncommitted, which rolls back every mark of the call.
  Marks marks(*db);
  for (const std::int64_t id : ids) {
    // The first failed mark returns its error, and the uncommitted transaction undoes any earlier
    // marks of the call.
    if (auto marked = marks.mark(id); !marked) return marked;
  }
  return commit(*db);
}

}  // namespace common::spool

namespace common::spool::tests {
namespace {

// A valid perch id, and the name of the folder the fixture creates.
constexpr std::string_view PERCH = "test-perch";

// A fresh base directory with the folder of perch "test-perch" made beforehand.
struct Fixture {
  selftest::TempDir tmp;
  // The folder is made beforehand, so open_spool takes its branch for an existing folder.
  Fixture() { selftest::require_ok(platform::fs::create_dir(tmp.path() / PERCH), "create the perch folder"); }
  const path& base() const { return tmp.path(); }
  // require_ok stops the check on any error and otherwise yields the open connection.
  sqlite::Connection open() const { return selftest::require_ok(open_spool(PERCH, base()), "open_spool"); }
};

void insert_with(sqlite::Connection& db, std::string_view sql, std::string_view from_id,
                 std::string_view body) {
  // Binds the current time and ttl 0, so these rows never expire during a check.
  selftest::require_ok(db.execute(sql, {from_id, body, now_epoch_secs(), std::int64_t{0}}), "direct insert");
}

// Stores a row the way another writer would: no marker, delivered and deferred at their
// defaults (or deferred set).
void direct_insert(sqlite::Connection& db, std::string_view from_id, std::string_view body) {
  // Leaves out `delivered` and `deferred`, so the schema's defaults decide them.
  insert_with(db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)",
              from_id, body);
}

void direct_deferred_insert(sqlite::Connection& db, std::string_view from_id, std::string_view body) {
  insert_with(
      db,
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)",
      from_id, body);
}

// Column 0 of every row of a read, as integers.
std::vector<std::int64_t> read_ints(sqlite::Connection& db, std::string_view sql) {
  // step yields true while a row is available and false once the rows are exhausted.
  auto statement = selftest::require_ok(db.prepare(sql), "prepare");
  std::vector<std::int64_t> values;
  while (selftest::require_ok(statement.step(), "step"))
    values.push_back(selftest::require_ok(statement.column_int64(0), "read column 0"));
  return values;
}

// Column 0 of the first row.
std::int64_t read_int(sqlite::Connection& db, std::string_view sql) {
  auto values = read_ints(db, sql);
  selftest::require(!values.empty(), "the read should give a row");
  return values.front();
}

}  // namespace

// The scoped block closes the inserting connection before drain_all opens its own.
KIV_CHECK(test_drain_all_marks_delivered_not_delete) {
  Fixture f;
  {
    auto db = f.open();
    direct_insert(db, "alice", "first");
    direct_insert(db, "bob", "second");
  }
  auto texts = selftest::require_ok(drain_all(PERCH, f.base()), "drain_all");
  selftest::require_eq(texts.size(), std::size_t{2}, "drain_all should give 2 texts");
  auto db = f.open();
  selftest::require_eq(read_int(db, "SELECT COUNT(*) FROM messages"), std::int64_t{2},
                       "rows should be retained, not deleted");
  selftest::require_eq(read_int(db, "SELECT COUNT(*) FROM messages WHERE delivered = 1"), std::int64_t{2},
                       "all rows should be marked delivered");
}

KIV_CHECK(test_drain_all_skips_already_delivered) {
  Fixture f;
  {
    auto db = f.open();
    direct_insert(db, "alice", "first");
    direct_insert(db, "bob", "second");
  }
  auto first = selftest::require_ok(drain_all(PERCH, f.base()), "first drain_all");
  selftest::require_eq(first.size(), std::size_t{2}, "the first drain_all should give 2 texts");
  auto second = selftest::require_ok(drain_all(PERCH, f.base()), "second drain_all");
  selftest::require(second.empty(), "already-delivered messages should be skipped");
}

// The deferred row is inserted first, gets the lower id and so comes first among the texts.
KIV_CHECK(test_drain_all_still_returns_deferred) {
  Fixture f;
  {
    auto db = f.open();
    direct_deferred_insert(db, "a", "deferred-body");
    direct_insert(db, "b", "normal-body");
  }
  auto texts = selftest::require_ok(drain_all(PERCH, f.base()), "drain_all");
  selftest::require_eq(texts.size(), std::size_t{2},
                       "drain_all must remain unfiltered (hook-path semantics)");
  selftest::require(texts[0].find("deferred-body") != std::string::npos,
                    "the first text should hold the deferred body");
  selftest::require(texts[1].find("normal-body") != std::string::npos,
                    "the second text should hold the normal body");
}

// The rows stay with delivered = 0, so a later drain_all would still return them.
KIV_CHECK(test_drain_non_deferred_empty_when_only_deferred) {
  Fixture f;
  {
    auto db = f.open();
    direct_deferred_insert(db, "a", "d1");
    direct_deferred_insert(db, "b", "d2");
  }
  auto texts = selftest::require_ok(drain_non_deferred(PERCH, f.base()), "drain_non_deferred");
  selftest::require(texts.empty(), "deferred-only spool should drain empty");
  auto db = f.open();
  selftest::require_eq(read_int(db, "SELECT COUNT(*) FROM messages WHERE delivered = 0"), std::int64_t{2},
                       "deferred rows must remain undelivered");
}

// peek_all afterwards shows which row is still waiting: only the deferred one.
KIV_CHECK(test_drain_non_deferred_skips_deferred_rows) {
  Fixture f;
  {
    auto db = f.open();
    direct_insert(db, "alice", "normal");
    direct_deferred_insert(db, "bob", "deferred");
  }
  auto texts = selftest::require_ok(drain_non_deferred(PERCH, f.base()), "drain_non_deferred");
  selftest::require_eq(texts.size(), std::size_t{1}, "only non-deferred row should drain");
  selftest::require_eq(texts[0], std::string("__REPLY_TO__:alice\nnormal"),
                       "the drained text should carry the reply-to line");
  auto rows = selftest::require_ok(peek_all(PERCH, f.base()), "peek_all");
  selftest::require_eq(rows.size(), std::size_t{1}, "deferred row should remain undelivered");
  selftest::require_eq(rows[0].body, std::string("deferred"), "the waiting row should be the deferred one");
}

// The result {1, 0} shows that drain_one takes the row with the lowest id and leaves the other
// waiting.
KIV_CHECK(test_drain_one_marks_delivered) {
  Fixture f;
  {
    auto db = f.open();
    direct_insert(db, "alice", "first");
    direct_insert(db, "bob", "second");
  }
  auto text = selftest::require_ok(drain_one(PERCH, f.base()), "drain_one");
  selftest::require(text.has_value(), "drain_one should return a text");
  auto db = f.open();
  selftest::require_eq(read_ints(db, "SELECT delivered FROM messages ORDER BY id ASC"),
                       std::vector<std::int64_t>{1, 0}, "only the first row should be marked delivered");
}

// An empty span takes the early return and touches nothing.
KIV_CHECK(test_mark_delivered_empty_noop) {
  Fixture f;
  {
    auto db = f.open();
    direct_insert(db, "alice", "hello");
  }
  selftest::require_ok(mark_delivered(PERCH, {}, f.base()), "mark_delivered");
  auto rows = selftest::require_ok(peek_all(PERCH, f.base()), "peek_all");
  selftest::require_eq(rows.size(), std::size_t{1}, "an empty mark_delivered should mark nothing");
}

// peek_all orders by id, so before[0] is alice's row, the first one inserted.
KIV_CHECK(test_mark_delivered_excludes_from_peek) {
  Fixture f;
  {
    auto db = f.open();
    direct_insert(db, "alice", "first");
    direct_insert(db, "bob", "second");
  }
  auto before = selftest::require_ok(peek_all(PERCH, f.base()), "peek_all");
  selftest::require_eq(before.size(), std::size_t{2}, "peek_all should give both rows");
  const std::int64_t first_id[] = {before[0].id};
  selftest::require_ok(mark_delivered(PERCH, first_id, f.base()), "mark_delivered");
  auto after = selftest::require_ok(peek_all(PERCH, f.base()), "peek_all after mark_delivered");
  selftest::require_eq(after.size(), std::size_t{1}, "a marked row should leave peek_all");
  selftest::require_eq(after[0].from_id, std::string("bob"), "the row left should be bob's");
}

KIV_CHECK(test_peek_all_is_nondestructive) {
  Fixture f;
  {
    auto db = f.open();
    direct_insert(db, "alice", "hello");
  }
  auto first = selftest::require_ok(peek_all(PERCH, f.base()), "first peek_all");
  auto second = selftest::require_ok(peek_all(PERCH, f.base()), "second peek_all");
  selftest::require_eq(first.size(), second.size(), "both peeks should give the same number of rows");
  selftest::require(!first.empty(), "peek_all should give the stored row");
  selftest::require_eq(first[0].id, second[0].id, "both peeks should give the same id");
  selftest::require_eq(first[0].body, second[0].body, "both peeks should give the same body");
}

KIV_CHECK(test_peek_all_returns_undelivered) {
  Fixture f;
  {
    auto db = f.open();
    direct_insert(db, "alice", "hello");
    direct_insert(db, "bob", "world");
  }
  auto rows = selftest::require_ok(peek_all(PERCH, f.base()), "peek_all");
  selftest::require_eq(rows.size(), std::size_t{2}, "peek_all should give both rows");
  selftest::require_eq(rows[0].from_id, std::string("alice"), "first row's sender");
  selftest::require_eq(rows[0].body, std::string("hello"), "first row's body");
  selftest::require_eq(rows[1].from_id, std::string("bob"), "second row's sender");
  selftest::require_eq(rows[1].body, std::string("world"), "second row's body");
  selftest::require(rows[0].id < rows[1].id, "IDs should be ascending");
}

KIV_CHECK(test_pending_count_excludes_delivered) {
  Fixture f;
  auto db = f.open();
  direct_insert(db, "a", "1");
  direct_insert(db, "b", "2");
  direct_insert(db, "c", "3");
  selftest::require_eq(selftest::require_ok(pending_count(PERCH, f.base()), "pending_count"), std::int64_t{3},
                       "pending_count should count the 3 waiting rows");
  // The update runs in autocommit mode, so the separate connection of pending_count sees it.
  selftest::require_ok(db.execute("UPDATE messages SET delivered = 1 WHERE id = 1"), "mark row 1");
  { auto closing = std::move(db); }  // closes the check's connection
  selftest::require_eq(selftest::require_ok(pending_count(PERCH, f.base()), "pending_count"), std::int64_t{2},
                       "pending_count should not count the delivered row");
}

KIV_CHECK(test_pending_count_non_deferred_ignores_deferred) {
  Fixture f;
  {
    auto db = f.open();
    direct_deferred_insert(db, "a", "d1");
    direct_deferred_insert(db, "b", "d2");
    direct_insert(db, "c", "normal");
  }
  selftest::require_eq(
      selftest::require_ok(pending_count_non_deferred(PERCH, f.base()), "pending_count_non_deferred"),
      std::int64_t{1}, "pending_count_non_deferred should count only deferred=0 rows");
  selftest::require_eq(selftest::require_ok(pending_count(PERCH, f.base()), "pending_count"), std::int64_t{3},
                       "pending_count (existing) should count all rows regardless of deferred flag");
}

// The second open runs the ALTER statements against a spool that already has both columns; the
// open must still succeed and the `deferred` column must still work.
KIV_CHECK(test_schema_migration_adds_deferred_column_idempotent) {
  Fixture f;
  { auto first = f.open(); }
  auto db = f.open();
  selftest::require_ok(
      db.execute(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {std::string_view("test"), std::string_view("migration ok"), now_epoch_secs(), std::int64_t{0},
           std::int64_t{0}, std::int64_t{1}}),
      "insert with deferred");
  selftest::require_eq(read_int(db, "SELECT deferred FROM messages WHERE body = 'migration ok'"),
                       std::int64_t{1}, "the deferred column should hold 1");
}

// As above, for the `delivered` column.
KIV_CHECK(test_schema_migration_idempotent) {
  Fixture f;
  { auto first = f.open(); }
  auto db = f.open();
  selftest::require_ok(
      db.execute(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES (?1, ?2, ?3, ?4, ?5)",
          {std::string_view("test"), std::string_view("migration ok"), now_epoch_secs(), std::int64_t{0},
           std::int64_t{0}}),
      "insert with delivered");
}

// spool_message writes `deferred` explicitly as 0 through INSERT.
KIV_CHECK(test_spool_message_default_not_deferred) {
  Fixture f;
  selftest::require_ok(spool_message(PERCH, "alice", "normal body", f.base()), "spool_message");
  auto db = f.open();
  selftest::require_eq(read_int(db, "SELECT deferred FROM messages WHERE body = 'normal body'"),
                       std::int64_t{0}, "spool_message should default to deferred=0");
}

// The value 1 comes from INSERT_DEFERRED's literal, not from any bound parameter.
KIV_CHECK(test_spool_message_deferred_sets_flag) {
  Fixture f;
  selftest::require_ok(spool_message_deferred(PERCH, "alice", "deferred body", f.base()),
                       "spool_message_deferred");
  auto db = f.open();
  selftest::require_eq(read_int(db, "SELECT deferred FROM messages WHERE body = 'deferred body'"),
                       std::int64_t{1}, "spool_message_deferred should set deferred=1");
}

}  // namespace common::spool::tests
