/*
 * Stores and reads rows of the `agents` table in the registry database of a directory. Each public
 * function opens its own connection through open_registry, and the connection closes when the
 * function returns. Writes hand back the connection's error. The three lookups share one helper:
 * it prepares a one-parameter query, binds the id as parameter 1, steps once and passes the
 * statement to a reader lambda, turning every failure into an empty optional. address_of and
 * pid_of convert single column values, and pid_of narrows a 64-bit integer to 32 bits.
 */
#include "common/registry.h"

#include <chrono>
#include <limits>
#include <utility>

#include "common/types.h"
#include "platform/process.h"

namespace common::registry {
namespace {

// Takes column 0 of the first row of a one-parameter lookup; nothing on every failure.
template <class Read>
auto lookup(std::string_view sql, std::string_view id, const path& dir, Read read)
    -> decltype(read(std::declval<const sqlite::Statement&>())) {
  auto db = open_registry(dir);
  if (!db) return std::nullopt;
  auto statement = db->prepare(sql);
  if (!statement || !statement->bind(1, id)) return std::nullopt;
  auto row = statement->step();
  // A false `*row` means the step found no row for the id; that case and a step error both give
  // nothing.
  if (!row || !*row) return std::nullopt;
  return read(*statement);
}

std::optional<std::string> address_of(const sqlite::Statement& row, int column) {
  auto address = row.column_text(column);
  if (!address) return std::nullopt;
  return *address;
}

std::optional<std::uint32_t> pid_of(const sqlite::Statement& row, int column) {
  auto pid = row.column_int64(column);
  // Out-of-range values give nothing rather than a wrapped number: a stored -1 or 4294967296 is
  // refused, while 4294967295 passes.
  if (!pid || *pid < 0 || *pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace

sqlite::Result<sqlite::Connection> open_registry(const path& dir) {
  return sqlite::open_database(dir / ".registry", std::chrono::milliseconds(BUSY_TIMEOUT_MS), SCHEMA);
}

sqlite::Result<void> register_agent(std::string_view id, std::string_view address, const path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(db.error());
  const std::string started = types::local_timestamp_text();
  // The pid is bound as a 64-bit integer, the type the INTEGER column is written with here.
  const auto pid = static_cast<std::int64_t>(platform::process::current_pid());
  // `id` is the primary key, so OR REPLACE turns a second registration of the same id into a
  // replacement: the table holds at most one row per id.
  return db->execute("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
                     {id, address, pid, std::string_view(started)});
}

std::optional<std::string> lookup_agent_address(std::string_view id, const path& dir) {
  return lookup("SELECT address FROM agents WHERE id = ?1", id, dir,
                [](const sqlite::Statement& row) { return address_of(row, 0); });
}

std::optional<std::uint32_t> lookup_agent_pid(std::string_view id, const path& dir) {
  return lookup("SELECT pid FROM agents WHERE id = ?1", id, dir,
                [](const sqlite::Statement& row) { return pid_of(row, 0); });
}

std::optional<AgentRow> lookup_agent(std::string_view id, const path& dir) {
  return lookup("SELECT address, pid FROM agents WHERE id = ?1", id, dir,
                [](const sqlite::Statement& row) -> std::optional<AgentRow> {
                  auto address = address_of(row, 0);
                  if (!address) return std::nullopt;
                  // A bad pid does not reject the row; it only leaves `pid` absent. A missing
                  // address rejects the whole row.
                  return AgentRow{std::move(*address), pid_of(row, 1)};
                });
}

sqlite::Result<void> unregister_agent(std::string_view id, const path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(db.error());
  return db->execute("DELETE FROM agents WHERE id = ?1", {id});
}

sqlite::Result<void> unregister_agent_with_pid(std::string_view id, std::uint32_t pid, const path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(db.error());
  // The unsigned 32-bit pid widens to int64 without loss, so it compares equal to the value
  // register_agent stored.
  return db->execute("DELETE FROM agents WHERE id = ?1 AND pid = ?2", {id, std::int64_t{pid}});
}

}  // namespace common::registry
