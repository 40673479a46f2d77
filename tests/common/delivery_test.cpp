#include "common/delivery.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/kivery.h"
#include "common/listener.h"
#include "common/registry.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "selftest/env.h"

namespace {

using common::delivery::deliver_to_perch;
using common::listener::Listener;
using namespace std::chrono_literals;
namespace registry = common::registry;
using Rows = std::vector<std::pair<std::string, std::string>>;

// Runs `f` in a child process and waits for it to end; returns the child's pid, which
// then names no process.
pid_t in_child(const std::function<void()>& f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    f();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return pid;
}

// A loopback address where nobody listens (it did a moment ago).
std::string dead_address() {
  auto gone = *platform::net::listen_loopback(1);
  return gone.local_address()->text();
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::env::set("QEP_HOME", (tmp_.path() / "home").string()).has_value());
    dir_ = common::kivery::kivery_dir();
  }

  // (from_id, body) of every row in the perch's spool, oldest first; none without a spool.
  Rows spooled(const std::string& id) const {
    Rows rows;
    const auto file = dir_ / id / "spool.db";
    if (!platform::fs::exists(file)) return rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT from_id, body FROM messages ORDER BY id", -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW)
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  // A registry row as another process (or another program) may have left it.
  void put_row(const std::string& id, const std::string& address, std::int64_t pid) const {
    (void)registry::lookup_agent_address(id, dir_);  // creates the registry and its table
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / ".registry").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO agents VALUES (?1, ?2, ?3, 'then')", -1, &st, nullptr),
        SQLITE_OK);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, address.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, pid);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  std::optional<std::string> row(const std::string& id) const {
    return registry::lookup_agent_address(id, dir_);
  }
  bool marked(const std::string& id) const { return platform::fs::exists(dir_ / id / ".has-messages"); }

  selftest::EnvGuard guard_{"QEP_HOME"};
  selftest::TempDir tmp_;
  std::filesystem::path dir_;
};

TEST_F(DeliveryTest, ListeningTargetReceivesOneFrameFromAnotherProcess) {
  const struct {
    const char* sender;
    const char* body;
    const char* payload;
  } cases[] = {
      {"alpha", "hello\nworld", "__REPLY_TO__:alpha\nhello\nworld\n"},
      {"", "hi", "hi\n"},
  };
  auto listener = Listener::bind("target", 10s);
  ASSERT_TRUE(listener.has_value()) << debug_text(listener.error());
  for (const auto& c : cases) {
    in_child([&] { deliver_to_perch("target", c.sender, c.body); });
    EXPECT_EQ(listener->blocking_until(platform::clock::mono_now() + 10s),
              std::optional<std::string>(c.payload));
  }
  EXPECT_EQ(spooled("target"), Rows{});
  EXPECT_FALSE(marked("target"));
  EXPECT_TRUE(row("target").has_value());
}

TEST_F(DeliveryTest, TargetWithoutRowIsSpooledAtOnce) {
  deliver_to_perch("nobody", "alpha", "wait for me");
  deliver_to_perch("nobody", "", "no sender");
  EXPECT_EQ(spooled("nobody"), (Rows{{"alpha", "wait for me"}, {"", "no sender"}}));
  EXPECT_TRUE(marked("nobody"));
}

TEST_F(DeliveryTest, AddressThatIsNotNumericIsSpooledAndTheRowStays) {
  for (const std::string address : {"not-an-address", "localhost:80", "127.0.0.1", "[::1]80"}) {
    put_row("odd", address, platform::process::current_pid());
    deliver_to_perch("odd", "alpha", address);
    EXPECT_EQ(row("odd"), address);
  }
  EXPECT_EQ(spooled("odd"), (Rows{{"alpha", "not-an-address"},
                                  {"alpha", "localhost:80"},
                                  {"alpha", "127.0.0.1"},
                                  {"alpha", "[::1]80"}}));
}

TEST_F(DeliveryTest, FailedConnectionRemovesTheRowOnlyWhenItsProcessIsGone) {
  const pid_t exited = in_child([] {});
  const struct {
    const char* name;
    std::int64_t pid;
    bool row_stays;
  } cases[] = {
      {"exited child", exited, false},
      {"live process (ours)", platform::process::current_pid(), true},
      {"pid 0", 0, false},
      {"pid 1 (init, or a container's first process)", 1, true},
      {"pid 2147483648", 2147483648, false},
      {"pid 4294967295", 4294967295, false},
      {"no usable pid", -7, true},
  };
  for (const auto& c : cases) {
    const std::string id = "stale-" + std::to_string(&c - cases);
    const auto address = dead_address();
    put_row(id, address, c.pid);
    deliver_to_perch(id, "alpha", c.name);
    EXPECT_EQ(row(id), c.row_stays ? std::optional(address) : std::nullopt) << c.name;
    EXPECT_EQ(spooled(id), (Rows{{"alpha", c.name}})) << c.name;
  }
}

// The row of a perch whose process has gone may point at a port that another perch's
// listener has been given since: that listener gets nothing, the row goes, and the
// message waits in the gone perch's spool.
TEST_F(DeliveryTest, ADeadRowAtALiveListenersPortIsNeverConnectedTo) {
  auto other = common::listener::Listener::bind("other", 100ms);
  ASSERT_TRUE(other.has_value()) << debug_text(other.error());
  const auto address = row("other");
  ASSERT_TRUE(address.has_value());
  const pid_t exited = in_child([] {});
  put_row("gone", *address, exited);
  deliver_to_perch("gone", "alpha", "meant for the gone perch");
  EXPECT_EQ(other->blocking_until(platform::clock::mono_now() + 200ms), std::nullopt);
  EXPECT_EQ(row("gone"), std::nullopt);
  EXPECT_EQ(spooled("gone"), (Rows{{"alpha", "meant for the gone perch"}}));
  EXPECT_TRUE(marked("gone"));
  EXPECT_EQ(row("other"), address);
}

// A listener that is a container's first process has pid 1, which exists (it is only
// never signalled): its frame arrives and its row stays.
TEST_F(DeliveryTest, AListenerWhoseProcessIsOneIsReached) {
  auto listener = Listener::bind("first", 10s);
  ASSERT_TRUE(listener.has_value()) << debug_text(listener.error());
  const auto address = row("first");
  ASSERT_TRUE(address.has_value());
  put_row("first", *address, 1);
  in_child([] { deliver_to_perch("first", "alpha", "for pid 1"); });
  EXPECT_EQ(listener->blocking_until(platform::clock::mono_now() + 10s),
            std::optional<std::string>("__REPLY_TO__:alpha\nfor pid 1\n"));
  EXPECT_EQ(row("first"), address);
  EXPECT_EQ(spooled("first"), Rows{});
}

TEST_F(DeliveryTest, EmptyTextsInEmptyViewsArriveAsEmptyTexts) {
  deliver_to_perch("nobody", std::string_view{}, "no sender");
  deliver_to_perch("nobody", "alpha", std::string_view{});
  EXPECT_EQ(spooled("nobody"), (Rows{{"", "no sender"}, {"alpha", ""}}));

  auto listener = Listener::bind("target", 10s);
  ASSERT_TRUE(listener.has_value()) << debug_text(listener.error());
  in_child([] { deliver_to_perch("target", std::string_view{}, std::string_view{}); });
  EXPECT_EQ(listener->blocking_until(platform::clock::mono_now() + 10s), std::optional<std::string>("\n"));
}

// Texts are UTF-8 on both roads: a message that is not arrives with U+FFFD in place of
// each ill-formed sequence.
TEST_F(DeliveryTest, TextThatIsNotUtf8ArrivesWithReplacementCharacters) {
  deliver_to_perch("nobody", "al\xffpha", "caf\xe9 \xe2\x82!");
  EXPECT_EQ(spooled("nobody"), (Rows{{"al\ufffdpha", "caf\ufffd \ufffd!"}}));
  EXPECT_TRUE(marked("nobody"));

  auto listener = Listener::bind("target", 10s);
  ASSERT_TRUE(listener.has_value()) << debug_text(listener.error());
  in_child([] { deliver_to_perch("target", "\xc0\xaf", "caf\xe9"); });
  EXPECT_EQ(listener->blocking_until(platform::clock::mono_now() + 10s),
            std::optional<std::string>("__REPLY_TO__:\ufffd\ufffd\ncaf\ufffd\n"));
  EXPECT_EQ(spooled("target"), Rows{});
}

// Listeners bind loopback only. A row that names any other address (here also ones that
// would reach a socket of ours: 0.0.0.0, :: and the IPv4-mapped loopback) is never
// connected to: the message is spooled and the row stays, although its process is gone.
TEST_F(DeliveryTest, AddressOutsideLoopbackIsNeverConnectedToAndTheRowStays) {
  auto bystander = *platform::net::listen_loopback(8);
  const std::string port = std::to_string(bystander.local_address()->port());
  const pid_t exited = in_child([] {});
  const std::string addresses[] = {"203.0.113.7:4444", "[2001:db8::1]:80", "0.0.0.0:" + port, "[::]:" + port,
                                   "[::ffff:127.0.0.1]:" + port};
  for (const std::string& address : addresses) {
    put_row("foreign", address, exited);
    deliver_to_perch("foreign", "alpha", address);
    EXPECT_EQ(row("foreign"), address);
    EXPECT_FALSE(bystander.wait_acceptable(0).value_or(true)) << address << " was connected to";
  }
  Rows want;
  for (const std::string& address : addresses) want.emplace_back("alpha", address);
  EXPECT_EQ(spooled("foreign"), want);
}

// Between the stale-row test's pid lookup and its delete, a new listener of the target
// registers: its row is not the one judged stale and stays.
TEST_F(DeliveryTest, StaleRowTestSparesARowRegisteredSinceTheLookup) {
  const pid_t exited = in_child([] {});
  put_row("target", dead_address(), exited);
  std::optional<Listener> rebound;
  common::delivery::remove_stale_row("target", dir_, [&](std::uint32_t pid) {
    EXPECT_EQ(pid, static_cast<std::uint32_t>(exited));
    auto bound = Listener::bind("target", 500ms);
    EXPECT_TRUE(bound.has_value()) << debug_text(bound.error());
    if (bound) rebound.emplace(std::move(*bound));
    return true;
  });
  ASSERT_TRUE(rebound.has_value());
  EXPECT_EQ(registry::lookup_agent_pid("target", dir_), platform::process::current_pid());
  EXPECT_TRUE(row("target").has_value());
  // A row still judged stale goes.
  common::delivery::remove_stale_row("target", dir_, [](std::uint32_t) { return true; });
  EXPECT_EQ(row("target"), std::nullopt);
}

TEST_F(DeliveryTest, ListenerThatNeverReadsCannotHoldTheSender) {
  // Far more than the socket buffers take: the write waits for a reader that never comes,
  // until the write time-out sends the message to the spool.
  auto listener = Listener::bind("deaf", 500ms);
  ASSERT_TRUE(listener.has_value()) << debug_text(listener.error());
  const std::string body(8 << 20, 'b');
  deliver_to_perch("deaf", "alpha", body);
  const auto rows = spooled("deaf");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].second == body);
}

}  // namespace
