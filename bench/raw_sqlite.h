#pragma once
// The floor under our one-connection-per-operation rule, written straight against the
// SQLite C API: a connection opened with the same flags, busy time-out, pragmas and
// schema statement as the spool's and the registry's, the operation's own statements,
// then the close. A failing call ends the program: a baseline that silently skipped work
// would make every ratio look worse than it is.
#include <cstdio>
#include <cstdlib>

#include <sqlite3.h>

namespace bench::raw {

inline constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                  SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

inline void must(bool ok, sqlite3* db, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "raw baseline: %s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "no connection");
  std::exit(1);
}

inline void exec(sqlite3* db, const char* sql) {
  must(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, db, sql);
}

inline sqlite3* open(const char* file, const char* schema) {
  sqlite3* db = nullptr;
  must(sqlite3_open_v2(file, &db, OPEN_FLAGS, nullptr) == SQLITE_OK, db, "open");
  sqlite3_busy_timeout(db, 5000);
  exec(db, "PRAGMA journal_mode = WAL");
  exec(db, "PRAGMA busy_timeout = 5000");
  exec(db, schema);
  return db;
}

inline sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, db, sql);
  return st;
}

inline void step_done(sqlite3* db, sqlite3_stmt* st) {
  must(sqlite3_step(st) == SQLITE_DONE, db, sqlite3_sql(st));
}

inline void close(sqlite3* db) { must(sqlite3_close(db) == SQLITE_OK, db, "close"); }

}  // namespace bench::raw
