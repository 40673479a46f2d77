#pragma once
// A thin RAII layer over the SQLite C API: connections, prepared statements with numbered
// parameters, and typed column reads. Every failure is an Error value; nothing throws.
//
// A connection is used by one thread only (it is opened without a per-connection mutex),
// and closing it rolls back a transaction that is still open, so an operation that returns
// early on an error never leaves half of its changes behind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace common::sqlite {

enum class ErrorKind {
  sqlite,        // SQLite reported the failure: the codes and message are its own
  invalid_path,  // the file name is not valid UTF-8 or holds a NUL, so SQLite never saw it
  column_type,   // a column holds a value of another type than the one read
  invalid_utf8,  // a text column or a text to bind holds bytes that are not valid UTF-8
};

struct Error {
  ErrorKind kind = ErrorKind::sqlite;
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CANTOPEN, ...); 0 unless kind is sqlite
  int extended_code = 0;  // extended result code (SQLITE_BUSY_SNAPSHOT, ...); 0 unless kind is sqlite
  std::string message;    // SQLite's message, or what this layer refused
  bool operator==(const Error&) const = default;
};

std::string debug_text(const Error& error);

template <class T>
using Result = std::expected<T, Error>;

// A value bound to a numbered parameter.
using Param = std::variant<std::string_view, std::int64_t>;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?index (counted from 1). A text is bound as a text, the empty one included; one
  // that is not valid UTF-8 is refused and nothing is bound.
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::int64_t value);
  // Binds the values to ?1, ?2, ... in order.
  Result<void> bind_all(std::initializer_list<Param> params);

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until the statement is done, ignoring any rows.
  Result<void> run();
  // Makes the statement ready to run again; its bindings stay until they are bound anew.
  // (The outcome of the last run was already reported by step.)
  void reset();

  // Column reads of the current row (index counted from 0). A value of another type is
  // refused, NULL included; so is text that is not valid UTF-8.
  Result<std::int64_t> column_int64(int index) const;
  Result<std::string> column_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error(int rc) const;
  Result<void> check_type(int index, int wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The longest path of a database file that SQLite opens, in bytes: its file system's
// longest path (mxPathname, 512 bytes for the unix one) less the room for the journal's
// "-journal" ending.
std::size_t max_path_bytes();

class Connection {
 public:
  // Opens the database read-write, creating it when missing, with URI file names allowed,
  // no per-connection mutex and extended result codes on; a busy database is waited for
  // up to `busy_timeout` from here on. `file` is always the file of that name, never a
  // URI, also when it begins with "file:". A path longer than max_path_bytes() is refused
  // (ErrorKind::invalid_path) with a message that names it and the limit, where SQLite
  // would say only "unable to open database file".
  static Result<Connection> open(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection; an open transaction is rolled back.
  ~Connection();

  // Runs every statement of the text in turn, ignoring any rows they return.
  Result<void> execute_batch(const std::string& sql);
  // Runs "PRAGMA journal_mode = WAL". On a new database the switch needs a write lock,
  // and SQLite answers a connection that races another one for it with SQLITE_BUSY at
  // once, without waiting; such a race is waited out like any busy database, for up to
  // `busy_timeout`. The mode reported back is not looked at.
  Result<void> set_journal_mode_wal(std::chrono::milliseconds busy_timeout);
  Result<Statement> prepare(std::string_view sql);
  // Prepares one statement, binds ?1, ?2, ... and steps it until it is done.
  Result<void> execute(std::string_view sql, std::initializer_list<Param> params = {});

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();

  sqlite3* db_ = nullptr;
};

// How kiv opens each of its databases: Connection::open with `busy_timeout`, the journal
// switched to WAL (set_journal_mode_wal), "PRAGMA busy_timeout = " the same bound in
// milliseconds, then `schema` (statements that create what is missing). Returns the
// error of the first step that fails.
Result<Connection> open_database(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout,
                                 std::string_view schema);

}  // namespace common::sqlite
