// The spool's operations beside the same statements through the SQLite C API, each with a
// connection of its own per operation (the same open flags, busy time-out, pragmas, schema
// and migrations), in the same run:
//
//   spool_message        open, insert, the .has-messages marker, close;
//   pending_count        open, count, close;
//   peek_all             open, purge, read 100 rows, close;
//   drain_all            open, BEGIN IMMEDIATE, purge, read 100 rows, 100 marks, COMMIT, close;
//   mark_delivered       open, BEGIN IMMEDIATE, 100 marks, COMMIT, close.
//
// Every iteration times our operation and its raw twin back to back (bench::run_pairs);
// the drains and the marks find their 100 rows waiting, since before each side, untimed,
// every row is set back to waiting. The ratios are printed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_home.h"
#include "common/kivery.h"
#include "common/spool.h"
#include "platform/env.h"
#include "ratio.h"
#include "raw_sqlite.h"
#include "selftest/env.h"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;

const std::string BODY = "TIMED PULSE (2026-12-15 18:00:00 PT): stand up and stretch";
constexpr int ROWS = 100;

constexpr const char* SCHEMA = spool::SCHEMA.data();  // a literal: NUL-terminated
// Both migrations run on every raw open with their results ignored, so each raw twin pays for the
// same two statements on every connection.
constexpr const char* ADD_DELIVERED = "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* ADD_DEFERRED = "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
// Deletes only rows with a positive ttl that expired before ?1, the current time in seconds. For
// example, created_at 1000 and ttl 60 give 1060 < 1061, so the row goes at time 1061. A ttl of 0
// is never purged, which keeps the 100 rows.
constexpr const char* PURGE = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr const char* INSERT =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
// The opposite of PURGE's test at the same time: at time 1060 the row above, with 1000 + 60 >=
// 1060, still counts as waiting.
constexpr const char* COUNT =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* PEEK_ALL =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
// The drain's read leaves out created_at, so its Row gets 0 there.
constexpr const char* READ_ALL = "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* MARK = "UPDATE messages SET delivered = 1 WHERE id = ?1";

using bench::home;

// Perch "bench-store" takes the stores; perch "bench-rows" holds 100 rows for the reads,
// drains and marks.
const std::string STORE = "bench-store";
const std::string ROWS_PERCH = "bench-rows";

// Both perches sit under home().kivery, the same folder that every spool:: call here is given.
std::string db_file(const std::string& perch) { return (home().kivery / perch / "spool.db").string(); }

// The spool's opening, raw.
sqlite3* raw_open_spool(const std::string& file) {
  sqlite3* db = bench::raw::open(file.c_str(), SCHEMA);
  sqlite3_exec(db, ADD_DELIVERED, nullptr, nullptr, nullptr);  // fails on a current table, as ours
  sqlite3_exec(db, ADD_DEFERRED, nullptr, nullptr, nullptr);
  return db;
}

// Binds the time once per call, so rows that expire during the statement stay until the next
// purge.
void raw_purge(sqlite3* db) {
  sqlite3_stmt* st = bench::raw::prepare(db, PURGE);
  sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(std::time(nullptr)));
  bench::raw::step_done(db, st);
  sqlite3_finalize(st);
}

// Makes both spools (the folders, files and tables), with the 100 rows in "bench-rows".
void make_spools() {
  (void)spool::pending_count(STORE, home().kivery);
  // Calling pending_count on the store perch only makes its spool. Any waiting row in "bench-rows"
  // skips the inserts, so a second run of the program keeps 100 rows rather than 200; a failed
  // count counts as none.
  if (spool::pending_count(ROWS_PERCH, home().kivery).value_or(0) > 0) return;
  sqlite3* db = raw_open_spool(db_file(ROWS_PERCH));
  // One transaction for the 100 inserts means one commit, not 100.
  bench::raw::exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* st = bench::raw::prepare(db, INSERT);
  for (int i = 0; i < ROWS; ++i) {
    // Senders alternate, even i "alice" and odd i "bob". SQLITE_STATIC holds because the literals
    // and BODY outlive the statement.
    sqlite3_bind_text(st, 1, i % 2 == 0 ? "alice" : "bob", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, BODY.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(std::time(nullptr)));
    // A ttl of 0 means neither PURGE nor COUNT ever treats these rows as expired.
    sqlite3_bind_int64(st, 4, 0);
    bench::raw::step_done(db, st);
    // Reset lets the statement run again; each pass binds all four parameters anew.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  bench::raw::exec(db, "COMMIT");
  bench::raw::close(db);
}

// Sets every row of "bench-rows" back to waiting (not timed).
void rows_waiting() {
  sqlite3* db = raw_open_spool(db_file(ROWS_PERCH));
  // Clears only delivered, not deferred.
  bench::raw::exec(db, "UPDATE messages SET delivered = 0");
  bench::raw::close(db);
}

// Rows go back to waiting first, because peek_all returns only rows with delivered = 0. value()
// ends the program by throwing if the read fails.
std::vector<std::int64_t> row_ids() {
  rows_waiting();
  std::vector<std::int64_t> ids;
  const auto rows = spool::peek_all(ROWS_PERCH, home().kivery);
  for (const auto& row : rows.value()) ids.push_back(row.id);
  return ids;
}

// On failure, marks the benchmark skipped with the spool's error text; a success leaves the state
// untouched.
template <class Result>
void require(benchmark::State& state, const Result& result) {
  if (!result) state.SkipWithError(spool::debug_text(result.error()).c_str());
}

struct Row {
  std::int64_t id;
  std::string from_id;
  std::string body;
  std::int64_t created_at;
};

// Takes the byte count rather than stopping at a NUL, so bodies with embedded NULs compare whole.
// The text is fetched before the byte count.
std::string column_text(sqlite3_stmt* st, int index) {
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, index)),
                     static_cast<std::size_t>(sqlite3_column_bytes(st, index)));
}

// Has no setup: every iteration adds one row to "bench-store" on each side, so that table grows by
// two rows per iteration.
void BM_spool_message(benchmark::State& state) {
  const std::string file = db_file(STORE);
  const std::string marker = (home().kivery / STORE / ".has-messages").string();
  const auto ours = [&] { require(state, spool::spool_message(STORE, "alpha", BODY, home().kivery)); };
  const auto raw = [&] {
    sqlite3* db = raw_open_spool(file);
    sqlite3_stmt* st = bench::raw::prepare(db, INSERT);
    sqlite3_bind_text(st, 1, "alpha", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, BODY.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(std::time(nullptr)));
    sqlite3_bind_int64(st, 4, 0);
    bench::raw::step_done(db, st);
    sqlite3_finalize(st);
    ::close(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    bench::raw::close(db);
  };
  bench::run_pairs(state, bench::no_setup, ours, raw);
}

void BM_pending_count(benchmark::State& state) {
  // Reset once only: counting changes no row, so the pairs need no setup.
  rows_waiting();
  const std::string file = db_file(ROWS_PERCH);
  const auto ours = [&] {
    auto count = spool::pending_count(ROWS_PERCH, home().kivery);
    require(state, count);
    // The count is checked only on success, since require has already reported a failure.
    if (count && *count != ROWS) state.SkipWithError("not 100 waiting rows");
  };
  const auto raw = [&] {
    sqlite3* db = raw_open_spool(file);
    sqlite3_stmt* st = bench::raw::prepare(db, COUNT);
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(std::time(nullptr)));
    // A COUNT that yields no row ends the program, as every raw failure does.
    bench::raw::must(sqlite3_step(st) == SQLITE_ROW, db, COUNT);
    const std::int64_t count = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    bench::raw::close(db);
    if (count != ROWS) state.SkipWithError("not 100 waiting rows");
  };
  bench::run_pairs(state, bench::no_setup, ours, raw);
}

void BM_peek_all(benchmark::State& state) {
  rows_waiting();
  const std::string file = db_file(ROWS_PERCH);
  const auto ours = [&] {
    auto rows = spool::peek_all(ROWS_PERCH, home().kivery);
    require(state, rows);
    if (rows && rows->size() != ROWS) state.SkipWithError("not 100 rows");
  };
  const auto raw = [&] {
    sqlite3* db = raw_open_spool(file);
    // Purges before reading, as the operation list at the top says peek_all does.
    raw_purge(db);
    sqlite3_stmt* st = bench::raw::prepare(db, PEEK_ALL);
    std::vector<Row> rows;
    while (sqlite3_step(st) == SQLITE_ROW)
      rows.push_back(Row{sqlite3_column_int64(st, 0), column_text(st, 1), column_text(st, 2),
                         sqlite3_column_int64(st, 3)});
    sqlite3_finalize(st);
    bench::raw::close(db);
    if (rows.size() != ROWS) state.SkipWithError("not 100 rows");
  };
  bench::run_pairs(state, bench::no_setup, ours, raw);
}

// Each side marks all 100 rows delivered, so rows_waiting runs before each side; without it the
// second side would drain nothing and skip.
void BM_drain_all(benchmark::State& state) {
  const std::string file = db_file(ROWS_PERCH);
  const auto ours = [&] {
    auto texts = spool::drain_all(ROWS_PERCH, home().kivery);
    require(state, texts);
    if (texts && texts->size() != ROWS) state.SkipWithError("not 100 texts");
  };
  const auto raw = [&] {
    sqlite3* db = raw_open_spool(file);
    // The write lock is taken before the read, so no other writer can change the rows between the
    // read and the marks.
    bench::raw::exec(db, "BEGIN IMMEDIATE");
    raw_purge(db);
    sqlite3_stmt* read = bench::raw::prepare(db, READ_ALL);
    std::vector<Row> rows;
    while (sqlite3_step(read) == SQLITE_ROW)
      rows.push_back(Row{sqlite3_column_int64(read, 0), column_text(read, 1), column_text(read, 2), 0});
    sqlite3_finalize(read);
    std::vector<std::string> texts;
    texts.reserve(rows.size());
    sqlite3_stmt* mark = bench::raw::prepare(db, MARK);
    for (const Row& row : rows) {
      sqlite3_bind_int64(mark, 1, row.id);
      bench::raw::step_done(db, mark);
      sqlite3_reset(mark);
      std::string text;  // every sender of these rows is named
      // 13 is the length of "__REPLY_TO__:", and 1 is the newline. The reserve makes the text
      // exact in one allocation.
      text.reserve(13 + row.from_id.size() + 1 + row.body.size());
      text.append("__REPLY_TO__:").append(row.from_id).append("\n").append(row.body);
      texts.push_back(std::move(text));
    }
    sqlite3_finalize(mark);
    bench::raw::exec(db, "COMMIT");
    bench::raw::close(db);
    if (texts.size() != ROWS) state.SkipWithError("not 100 texts");
  };
  bench::run_pairs(state, rows_waiting, ours, raw);
}

void BM_mark_delivered(benchmark::State& state) {
  // The ids are read once and reused; each side's UPDATEs touch the same 100 rows after
  // rows_waiting has reset them.
  const std::vector<std::int64_t> ids = row_ids();
  const std::string file = db_file(ROWS_PERCH);
  const auto ours = [&] { require(state, spool::mark_delivered(ROWS_PERCH, ids, home().kivery)); };
  const auto raw = [&] {
    sqlite3* db = raw_open_spool(file);
    bench::raw::exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* mark = bench::raw::prepare(db, MARK);
    for (const std::int64_t id : ids) {
      sqlite3_bind_int64(mark, 1, id);
      bench::raw::step_done(db, mark);
      sqlite3_reset(mark);
    }
    sqlite3_finalize(mark);
    bench::raw::exec(db, "COMMIT");
    bench::raw::close(db);
  };
  bench::run_pairs(state, rows_waiting, ours, raw);
}

// bench::pairs gives five repetitions, each reporting the median of its pair ratios.
BENCHMARK(BM_spool_message)->Apply(bench::pairs);
BENCHMARK(BM_pending_count)->Apply(bench::pairs);
BENCHMARK(BM_peek_all)->Apply(bench::pairs);
BENCHMARK(BM_drain_all)->Apply(bench::pairs);
BENCHMARK(BM_mark_delivered)->Apply(bench::pairs);

}  // namespace

int main(int argc, char** argv) {
  // Runs before any benchmark, so every raw twin opens existing files and the reads find their 100
  // rows.
  make_spools();
  return bench::run_and_print(argc, argv, [](const bench::RatioReporter& reporter) {
    // An aim of 1.10 is met when the median pair takes at most 10% longer than its raw twin.
    reporter.print_pair_ratio("spool_message:", "BM_spool_message", 1.10);
    reporter.print_pair_ratio("pending_count:", "BM_pending_count", 1.10);
    reporter.print_pair_ratio("peek_all of 100 rows:", "BM_peek_all", 1.10);
    reporter.print_pair_ratio("drain_all of 100 rows:", "BM_drain_all", 1.10);
    reporter.print_pair_ratio("mark_delivered of 100 ids:", "BM_mark_delivered", 1.10);
  });
}
