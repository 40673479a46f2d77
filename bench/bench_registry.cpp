// The registry's register and address lookup beside the same statements through the
// SQLite C API, each with a connection of its own per operation (the same open flags,
// busy time-out, pragmas and schema), timed back to back in every iteration
// (bench::run_pairs). The raw register binds a fixed started text of the same form where
// ours formats the local time. The ratios are printed at the end.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "common/registry.h"
#include "ratio.h"
#include "raw_sqlite.h"
#include "selftest/env.h"

namespace {

namespace registry = common::registry;

constexpr const char* SCHEMA = registry::SCHEMA.data();  // a literal: NUL-terminated
constexpr const char* REGISTER =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* LOOKUP_ADDRESS = "SELECT address FROM agents WHERE id = ?1";

constexpr const char* ID = "bench-agent";
constexpr const char* ADDRESS = "127.0.0.1:40123";

// The registry's directory for the run, removed at the end.
selftest::TempDir& dir() {
  static selftest::TempDir tmp;
  return tmp;
}

std::string registry_file() { return (dir().path() / ".registry").string(); }

void BM_register_agent(benchmark::State& state) {
  const std::string file = registry_file();
  const auto ours = [&] {
    if (auto done = registry::register_agent(ID, ADDRESS, dir().path()); !done)
      state.SkipWithError(common::sqlite::debug_text(done.error()).c_str());
  };
  const auto raw = [&] {
    sqlite3* db = bench::raw::open(file.c_str(), SCHEMA);
    sqlite3_stmt* st = bench::raw::prepare(db, REGISTER);
    sqlite3_bind_text(st, 1, ID, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, ADDRESS, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(::getpid()));
    sqlite3_bind_text(st, 4, "2026-12-15 18:00:00 PT", -1, SQLITE_STATIC);
    bench::raw::step_done(db, st);
    sqlite3_finalize(st);
    bench::raw::close(db);
  };
  bench::run_pairs(state, bench::no_setup, ours, raw);
}

void BM_lookup_agent_address(benchmark::State& state) {
  const std::string file = registry_file();
  const auto ours = [&] {
    auto address = registry::lookup_agent_address(ID, dir().path());
    if (address != ADDRESS) state.SkipWithError("not the registered address");
  };
  const auto raw = [&] {
    sqlite3* db = bench::raw::open(file.c_str(), SCHEMA);
    sqlite3_stmt* st = bench::raw::prepare(db, LOOKUP_ADDRESS);
    sqlite3_bind_text(st, 1, ID, -1, SQLITE_STATIC);
    bench::raw::must(sqlite3_step(st) == SQLITE_ROW, db, LOOKUP_ADDRESS);
    std::string address(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    bench::raw::close(db);
    if (address != ADDRESS) state.SkipWithError("not the registered address");
  };
  bench::run_pairs(state, bench::no_setup, ours, raw);
}

BENCHMARK(BM_register_agent)->Apply(bench::pairs);
BENCHMARK(BM_lookup_agent_address)->Apply(bench::pairs);

}  // namespace

int main(int argc, char** argv) {
  // The row that the lookups find.
  if (!registry::register_agent(ID, ADDRESS, dir().path())) return 1;
  return bench::run_and_print(argc, argv, [](const bench::RatioReporter& reporter) {
    reporter.print_pair_ratio("register_agent:", "BM_register_agent", 1.10);
    reporter.print_pair_ratio("lookup_agent_address:", "BM_lookup_agent_address", 1.10);
  });
}
