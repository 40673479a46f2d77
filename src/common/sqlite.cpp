#include "common/sqlite.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "platform/clock.h"
#include "platform/text.h"

namespace common::sqlite {
namespace {

// With extended result codes on, SQLite's return values are extended codes; the primary
// code is their low byte.
Error sqlite_error(int extended, std::string message) {
  // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT (517) gives 517 & 0xff = 5,
  // SQLITE_BUSY, while extended_code keeps 517.
  return Error{ErrorKind::sqlite, extended & 0xff, extended, std::move(message)};
}

Error error_of(sqlite3* db, int rc) {
  // With a handle the message is the connection's latest error text; without one (an open that
  // returned no handle) it is SQLite's generic text for the code.
  return sqlite_error(rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

Error layer_error(ErrorKind kind, std::string message) { return Error{kind, 0, 0, std::move(message)}; }

// Names a storage class for column_type messages; any other value, SQLITE_NULL among them, reads
// as NULL.
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// SQLite takes a length as an int; longer texts are refused as SQLite itself would.
Result<int> sql_length(std::string_view text) {
  // A text of INT_MAX + 1 bytes fails with SQLITE_TOOBIG before SQLite is called; anything up to
  // INT_MAX survives the cast unchanged.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(sqlite_error(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)));
  return static_cast<int>(text.size());
}

// How long SQLite will take `file` to be once it has made it absolute: for a relative
// name at least the working folder's "/" more, which is not known here.
std::size_t full_path_bytes(const std::filesystem::path& file) {
  // An absolute path is normalized first, so "/a/./b" counts as "/a/b"; a relative name of 10
  // bytes counts as 12.
  return file.is_absolute() ? file.lexically_normal().native().size() : file.native().size() + 2;
}

}  // namespace

std::size_t max_path_bytes() {
  // sizeof counts the terminating NUL, hence the minus one: 8 bytes.
  constexpr std::size_t journal_ending = sizeof("-journal") - 1;
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  const auto longest = vfs != nullptr ? static_cast<std::size_t>(vfs->mxPathname) : std::size_t{512};
  // With 512 the limit is 504 bytes; a file system whose longest path is 8 bytes or less gives 0,
  // so every path is refused.
  return longest > journal_ending ? longest - journal_ending : 0;
}

std::string debug_text(const Error& error) {
  // Only the sqlite kind carries codes; the other kinds prefix their message with what this layer
  // refused.
  switch (error.kind) {
    case ErrorKind::sqlite:
      return "SQLite error " + std::to_string(error.code) + " (extended " +
             std::to_string(error.extended_code) + "): " + error.message;
    case ErrorKind::invalid_path: return "invalid database path: " + error.message;
    case ErrorKind::column_type: return "column type mismatch: " + error.message;
    case ErrorKind::invalid_utf8: return "invalid UTF-8 text: " + error.message;
  }
  return error.message;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized before the other's is taken, so it does not leak;
    // sqlite3_finalize does nothing with a null pointer.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Reads the message from the owning connection, so it must run before another call on that
// connection replaces it.
Error Statement::last_error(int rc) const { return error_of(db_, rc); }

Result<void> Statement::bind(int index, std::string_view text) {
  // The length is checked first, so an oversized text fails with SQLITE_TOOBIG even when it is
  // also not UTF-8.
  auto length = sql_length(text);
  if (!length) return std::unexpected(length.error());
  // Texts are UTF-8 throughout: one that is not would be stored, then refused by every read.
  if (!platform::text::is_valid_utf8(text))
    return std::unexpected(
        layer_error(ErrorKind::invalid_utf8, "parameter " + std::to_string(index) + " is not UTF-8"));
  // An empty view may hold no pointer at all, and SQLite binds a null pointer as NULL.
  const char* bytes = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's view need not outlive
  // the statement.
  const int rc = sqlite3_bind_text(stmt_, index, bytes, *length, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind_all(std::initializer_list<Param> params) {
  int index = 1;
  for (const Param& param : params) {
    // The lambda's auto parameter picks the string_view or int64 overload from the variant's held
    // type. A failure stops the loop and is returned; parameters bound before it stay bound.
    auto bound = std::visit([&](auto value) { return bind(index, value); }, param);
    if (!bound) return bound;
    ++index;
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY once the busy wait has run out or a constraint failure,
  // becomes an Error carrying the connection's message.
  return std::unexpected(last_error(rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// sqlite3_reset would repeat the error of the last step, which step has already returned, so its
// result is dropped.
void Statement::reset() { sqlite3_reset(stmt_); }

Result<void> Statement::check_type(int index, int wanted) const {
  // No row (the statement is done or was never stepped) counts as no column at all.
  if (index < 0 || index >= sqlite3_data_count(stmt_))
    return std::unexpected(
        layer_error(ErrorKind::column_type, "no column " + std::to_string(index) + " in the current row"));
  const int type = sqlite3_column_type(stmt_, index);
  // The match is exact and nothing is converted: an INTEGER column read as text is refused instead
  // of being turned into digits.
  if (type != wanted)
    return std::unexpected(layer_error(ErrorKind::column_type, "column " + std::to_string(index) + " holds " +
                                                                   std::string(type_name(type)) + ", not " +
                                                                   std::string(type_name(wanted))));
  return {};
}

Result<std::int64_t> Statement::column_int64(int index) const {
  if (auto typed = check_type(index, SQLITE_INTEGER); !typed) return std::unexpected(typed.error());
  return sqlite3_column_int64(stmt_, index);
}

Result<std::string> Statement::column_text(int index) const {
  if (auto typed = check_type(index, SQLITE_TEXT); !typed) return std::unexpected(typed.error());
  // sqlite3_column_text is called before sqlite3_column_bytes so that the byte count is that of
  // the text form; the length, not a NUL, ends the copy, so embedded NUL bytes are kept.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int length = sqlite3_column_bytes(stmt_, index);
  // An empty text may come back as a null pointer; the empty literal stands in for it, and 0 bytes
  // are copied.
  std::string text(bytes != nullptr ? bytes : "", static_cast<std::size_t>(length));
  if (!platform::text::is_valid_utf8(text))
    return std::unexpected(
        layer_error(ErrorKind::invalid_utf8, "column " + std::to_string(index) + " is not UTF-8"));
  return text;
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& file,
                                    std::chrono::milliseconds busy_timeout) {
  // NUL, then UTF-8, then length are checked, each before SQLite sees the name; SQLite reads it as
  // a C string and would cut it at a NUL.
  const std::string& name = file.native();
  if (name.find('\0') != std::string::npos)
    return std::unexpected(
        layer_error(ErrorKind::invalid_path, platform::text::quoted(name) + " holds a NUL"));
  if (!platform::text::is_valid_utf8(name))
    return std::unexpected(
        layer_error(ErrorKind::invalid_path, platform::text::quoted(name) + " is not UTF-8"));
  if (const auto bytes = full_path_bytes(file); bytes > max_path_bytes())
    return std::unexpected(layer_error(
        ErrorKind::invalid_path, platform::text::quoted(name) + " is " + std::to_string(bytes) +
                                     " bytes long, longer than the " + std::to_string(max_path_bytes()) +
                                     " bytes that SQLite takes for a database path"));

  // URI names are allowed, so a relative name that begins with "file:" would be read as a
  // URI ("file:h?mode=memory&x/spool.db" is an in-memory database, "file:shared#/a/spool.db"
  // the file "shared"). Led by "./" it can only mean the file it names.
  const std::string file_name = file.is_absolute() ? name : "./" + name;
  sqlite3* db = nullptr;
  // EXRESCODE makes every return value an extended code, which sqlite_error splits; NOMUTEX leaves
  // keeping the connection to one thread to the caller.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(file_name.c_str(), &db, flags, nullptr);
  // Wrapping the handle before the check means every return below, the failing ones included,
  // closes it.
  Connection connection(db);  // closes a handle that a failed open still returned
  if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));

  // sqlite3_busy_timeout takes an int, so a longer bound is clamped to INT_MAX milliseconds.
  const auto ms =
      std::min<std::chrono::milliseconds::rep>(busy_timeout.count(), std::numeric_limits<int>::max());
  if (const int set = sqlite3_busy_timeout(db, static_cast<int>(ms)); set != SQLITE_OK)
    return std::unexpected(error_of(db, set));
  return connection;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

// db_ is cleared before the close, so a later call, from the destructor say, finds nothing to
// close.
void Connection::close() {
  // sqlite3_close_v2 rolls back an open transaction; statements still alive keep the
  // handle as a zombie until they are finalized.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<void> Connection::execute_batch(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // SQLite allocates the message with its own allocator; it is copied into the Error first, then
  // released with sqlite3_free, which also takes null.
  Error error = sqlite_error(rc, message != nullptr ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

Result<void> Connection::set_journal_mode_wal(std::chrono::milliseconds busy_timeout) {
  const auto deadline = platform::clock::mono_now() + busy_timeout;
  for (;;) {
    auto set = execute_batch("PRAGMA journal_mode = WAL");
    if (set || set.error().code != SQLITE_BUSY || platform::clock::mono_now() >= deadline) return set;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result<Statement> Connection::prepare(std::string_view sql) {
  auto length = sql_length(sql);
  if (!length) return std::unexpected(length.error());
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of sql is compiled; the tail is not asked for, so any text after it
  // is not run.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), *length, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // On failure the statement pointer is finalized anyway, which does nothing when it is null.
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, rc));
  }
  return Statement(db_, stmt);
}

Result<void> Connection::execute(std::string_view sql, std::initializer_list<Param> params) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(params); !bound) return bound;
  return statement->run();
}

Result<Connection> open_database(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout,
                                 std::string_view schema) {
  auto db = Connection::open(file, busy_timeout);
  if (!db) return db;
  if (auto wal = db->set_journal_mode_wal(busy_timeout); !wal) return std::unexpected(wal.error());
  if (auto busy = db->execute_batch("PRAGMA busy_timeout = " + std::to_string(busy_timeout.count())); !busy)
    return std::unexpected(busy.error());
  if (auto made = db->execute_batch(std::string(schema)); !made) return std::unexpected(made.error());
  return db;
}

}  // namespace common::sqlite
