#pragma once
// The agent registry: where a listening perch can be reached. One SQLite database,
// `.registry`, per home directory (callers pass the kivery directory), shared by every
// process on the machine. Each operation opens its own connection and closes it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.h"

namespace common::registry {

using std::filesystem::path;

inline constexpr int BUSY_TIMEOUT_MS = 5000;

// The table `agents`, created when missing.
inline constexpr std::string_view SCHEMA =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
static_assert(SCHEMA.size() == 181);

// Opens `.registry` in `dir` (which must exist), creating the file and table when missing.
sqlite::Result<sqlite::Connection> open_registry(const path& dir);

// Records (or replaces) the row of `id`: the listener's address in its standard text form
// ("127.0.0.1:" and the port), our process id and the local time of registration. An id or
// address that is not valid UTF-8 is refused (sqlite::ErrorKind::invalid_utf8).
sqlite::Result<void> register_agent(std::string_view id, std::string_view address, const path& dir);

// The lookups answer nothing on every failure: no registry, no row, a value of the
// wrong type, a pid outside 0..4294967295.
std::optional<std::string> lookup_agent_address(std::string_view id, const path& dir);
std::optional<std::uint32_t> lookup_agent_pid(std::string_view id, const path& dir);

// Both of a row, read by one statement: what delivery needs before it connects.
struct AgentRow {
  std::string address;
  std::optional<std::uint32_t> pid;  // absent when the row's pid is no unsigned 32-bit integer
};
// The row of `id`; nothing on every failure and for a row whose address is no text.
std::optional<AgentRow> lookup_agent(std::string_view id, const path& dir);

// Deletes the row of `id`; succeeds whether or not there was one.
sqlite::Result<void> unregister_agent(std::string_view id, const path& dir);
// Deletes the row of `id` only while it still holds `pid`, in one statement: a row that a
// new listener of the id registered in the meantime stays. Succeeds whether or not a row
// was deleted.
sqlite::Result<void> unregister_agent_with_pid(std::string_view id, std::uint32_t pid, const path& dir);

}  // namespace common::registry
