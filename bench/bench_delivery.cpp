// Delivery of one message beside the raw work it stands for, in the same run:
//
//   to a listening perch: deliver_to_perch + blocking_until, against the same registry
//   lookup (address and pid) through the SQLite C API and the test of the recorded
//   process, then connect, write, accept and read on raw sockets;
//   to the spool (no listener registered): deliver_to_perch, against the same registry
//   lookup and the raw open, pragmas, schema, migrations, insert and marker of the spool.
//
// The ratios of each pair are printed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench_home.h"
#include "common/delivery.h"
#include "common/kivery.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "ratio.h"
#include "raw_sqlite.h"
#include "selftest/env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string BODY = "TIMED PULSE (2026-12-15 18:00:00 PT): stand up and stretch";

// Opens a database the way the registry and the spool do. The schema constants are
// string literals, so their data is terminated.
sqlite3* open_db(const fs::path& file, std::string_view schema) {
  return bench::raw::open(file.c_str(), schema.data());
}

// The registry's lookup of a row's address and pid, raw, and the test that the recorded
// process is there (kill with signal 0, as the process layer does).
std::string raw_lookup(const fs::path& kivery, const std::string& id) {
  sqlite3* db = open_db(kivery / ".registry", common::registry::SCHEMA);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT address, pid FROM agents WHERE id = ?1", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_STATIC);
  std::string address;
  if (sqlite3_step(st) == SQLITE_ROW) {
    address = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (::kill(static_cast<pid_t>(sqlite3_column_int64(st, 1)), 0) != 0 && errno != EPERM) address.clear();
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return address;
}

using bench::home;

void BM_deliver_to_listener(benchmark::State& state) {
  auto listener = common::listener::Listener::bind("bench-listen", 1000ms);
  if (!listener) {
    state.SkipWithError(debug_text(listener.error()).c_str());
    return;
  }
  for (auto _ : state) {
    common::delivery::deliver_to_perch("bench-listen", "alpha", BODY);
    auto got = listener->blocking_until(platform::clock::mono_now() + 1s);
    if (!got) state.SkipWithError("no message");
    benchmark::DoNotOptimize(got);
  }
}

void BM_raw_to_listener(benchmark::State& state) {
  const fs::path kivery = home().kivery;
  // A raw listener, registered by hand under an id of its own.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(lfd, 128);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  {
    sqlite3* db = open_db(kivery / ".registry", common::registry::SCHEMA);
    const std::string sql = "INSERT OR REPLACE INTO agents VALUES ('bench-raw', '127.0.0.1:" +
                            std::to_string(ntohs(addr.sin_port)) + "', " + std::to_string(::getpid()) +
                            ", 'now')";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::string payload = "__REPLY_TO__:alpha\n" + BODY + "\n";
  const std::uint32_t n = htonl(static_cast<std::uint32_t>(payload.size()));
  const std::string frame = std::string(reinterpret_cast<const char*>(&n), 4) + payload;
  std::string got(frame.size(), '\0');
  for (auto _ : state) {
    const std::string address = raw_lookup(kivery, "bench-raw");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    const auto colon = address.rfind(':');
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    const int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(cfd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::send(cfd, frame.data(), frame.size(), MSG_NOSIGNAL);
    ::close(cfd);
    const int afd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::recv(afd, got.data(), got.size(), MSG_WAITALL);
    ::close(afd);
    benchmark::DoNotOptimize(got);
  }
  ::close(lfd);
}

void BM_deliver_to_spool(benchmark::State& state) {
  for (auto _ : state) common::delivery::deliver_to_perch("bench-spool", "alpha", BODY);
}

void BM_raw_spool_insert(benchmark::State& state) {
  const fs::path kivery = home().kivery;
  const fs::path folder = kivery / "bench-raw-spool";
  fs::create_directories(folder);
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw_lookup(kivery, "bench-raw-spool"));
    sqlite3* db = open_db(folder / "spool.db", common::spool::SCHEMA);
    sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)",
        -1, &st, nullptr);
    sqlite3_bind_text(st, 1, "alpha", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, BODY.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(std::time(nullptr)));
    sqlite3_bind_int64(st, 4, 0);
    sqlite3_step(st);
    sqlite3_finalize(st);
    ::close(::open((folder / ".has-messages").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    sqlite3_close(db);
  }
}

// Runs in pairs, each operation beside its baseline, their repetitions interleaved.
BENCHMARK(BM_deliver_to_listener)->Apply(bench::pair_of);
BENCHMARK(BM_raw_to_listener)->Apply(bench::pair_of);
BENCHMARK(BM_deliver_to_spool)->Apply(bench::pair_of);
BENCHMARK(BM_raw_spool_insert)->Apply(bench::pair_of);

}  // namespace

int main(int argc, char** argv) {
  home();
  return bench::run_and_print(argc, argv, [](const bench::RatioReporter& reporter) {
    reporter.print_ratio("delivery to a listener:", "BM_deliver_to_listener", "BM_raw_to_listener", "min",
                         1.10);
    reporter.print_ratio("delivery to the spool:", "BM_deliver_to_spool", "BM_raw_spool_insert", "min", 1.10);
  });
}
