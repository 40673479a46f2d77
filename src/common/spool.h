#pragma once
// The message spool of one perch: an SQLite database `spool.db` in the folder named after
// the perch id under a base directory (delivery passes the kivery directory). Messages
// wait there until a drain takes them; a drain marks rows delivered and keeps them.
// Every operation opens its own connection and closes it before it returns.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "common/id_validate.h"
#include "common/sqlite.h"
#include "selftest/check.h"

namespace common::spool {

using std::filesystem::path;

// Opens the reply-to line of a drained text: prefix, sender id, line feed, body.
inline constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";

inline constexpr int BUSY_TIMEOUT_MS = 5000;

// The table `messages`, created when missing.
inline constexpr std::string_view SCHEMA =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
static_assert(SCHEMA.size() == 355);

// The spool folder could not be created.
struct FolderError {
  path folder;
  std::error_code cause;
  bool operator==(const FolderError&) const = default;
};

// Every failure of a spool operation. Database failures (a database path that cannot be
// handed to SQLite included) are passed on unchanged; a perch id that is not a valid
// perch id is refused (id_validate::InvalidId) and never becomes a folder name.
struct SpoolError {
  std::variant<sqlite::Error, FolderError, id_validate::InvalidId> cause;
  bool operator==(const SpoolError&) const = default;
};

std::string debug_text(const SpoolError& error);

template <class T>
using Result = std::expected<T, SpoolError>;

// One waiting row as peek_all returns it.
struct SpoolRow {
  std::int64_t id;
  std::string from_id;  // empty when the message has no sender
  std::string body;
  std::int64_t created_at;  // epoch seconds
  bool operator==(const SpoolRow&) const = default;
};

// Opens the perch's spool, creating folder, file and table when missing, and brings an
// older table up to date. The perch id must be valid (1 to 64 letters, digits, '-', '_').
Result<sqlite::Connection> open_spool(std::string_view perch_id, const path& base_dir);

// Deletes the rows whose time to live has run out: ttl_seconds > 0 and
// created_at + ttl_seconds < now. `now` is in epoch seconds.
Result<void> purge_expired(sqlite::Connection& db);
Result<void> purge_expired(sqlite::Connection& db, std::int64_t now);

// Stores a message (committed at once), then sets the perch's .has-messages marker in the
// kivery directory of the current home, whatever the base directory. A sender or body that
// is not valid UTF-8 is refused (sqlite::ErrorKind::invalid_utf8): nothing is stored.
Result<void> spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                           const path& base_dir);
// The same, flagged deferred: left alone by drain_non_deferred.
Result<void> spool_message_deferred(std::string_view perch_id, std::string_view from_id,
                                    std::string_view body, const path& base_dir);

// The number of waiting rows (undelivered, not expired at `now`), deferred ones included,
// or only the non-deferred ones. Counting deletes nothing.
Result<std::int64_t> pending_count(std::string_view perch_id, const path& base_dir);
Result<std::int64_t> pending_count(std::string_view perch_id, const path& base_dir, std::int64_t now);
Result<std::int64_t> pending_count_non_deferred(std::string_view perch_id, const path& base_dir);
Result<std::int64_t> pending_count_non_deferred(std::string_view perch_id, const path& base_dir,
                                                std::int64_t now);

// The waiting rows, oldest first, without taking them. Rows that cannot be read (a body
// that is not text, say) are skipped.
Result<std::vector<SpoolRow>> peek_all(std::string_view perch_id, const path& base_dir);

// The drains take waiting rows oldest first, mark them delivered and return their drained
// texts. Each drain is one immediate transaction: it either marks every row it returns or
// none, and two drains running at once never return the same row.
// drain_all: every waiting row, deferred ones included (the hooks' path); unreadable rows
// are skipped and stay waiting.
Result<std::vector<std::string>> drain_all(std::string_view perch_id, const path& base_dir);
// drain_non_deferred: as drain_all, for rows not flagged deferred.
Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id, const path& base_dir);
// drain_one: the oldest waiting row, deferred or not; nothing when none waits. An
// unreadable oldest row is an error for as long as it is the oldest.
Result<std::optional<std::string>> drain_one(std::string_view perch_id, const path& base_dir);

// Marks the rows with these ids delivered, all or none. Unknown and repeated ids are
// accepted; an empty list opens nothing.
Result<void> mark_delivered(std::string_view perch_id, std::span<const std::int64_t> ids,
                            const path& base_dir);

// How a drain returns a message: REPLY_TO_PREFIX, the sender id, a line feed and the
// body; the body alone when the sender id is empty.
std::string drained_text(std::string_view from_id, std::string_view body);

}  // namespace common::spool

namespace common::spool::tests {
extern const selftest::Check test_drain_all_marks_delivered_not_delete;
extern const selftest::Check test_drain_all_skips_already_delivered;
extern const selftest::Check test_drain_all_still_returns_deferred;
extern const selftest::Check test_drain_non_deferred_empty_when_only_deferred;
extern const selftest::Check test_drain_non_deferred_skips_deferred_rows;
extern const selftest::Check test_drain_one_marks_delivered;
extern const selftest::Check test_mark_delivered_empty_noop;
extern const selftest::Check test_mark_delivered_excludes_from_peek;
extern const selftest::Check test_peek_all_is_nondestructive;
extern const selftest::Check test_peek_all_returns_undelivered;
extern const selftest::Check test_pending_count_excludes_delivered;
extern const selftest::Check test_pending_count_non_deferred_ignores_deferred;
extern const selftest::Check test_schema_migration_adds_deferred_column_idempotent;
extern const selftest::Check test_schema_migration_idempotent;
extern const selftest::Check test_spool_message_default_not_deferred;
extern const selftest::Check test_spool_message_deferred_sets_flag;
}  // namespace common::spool::tests
