// A process killed with SIGKILL while it stores or drains loses nothing that it had
// committed and leaves a spool that the next process opens, stores into and drains.
//
// Each round forks a child that works on a fresh perch and reports every finished call
// through a pipe; the parent kills it at a random point (a random number of reports, then
// a random pause that lands inside a later call) and then compares the spool with the
// reports. The seed is printed with any failure.
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child.h"
#include "common/kivery.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "selftest/env.h"

namespace {

namespace spool = common::spool;
namespace sqlite = common::sqlite;
using namespace std::chrono_literals;
using stress::Child;
using stress::Pipe;

constexpr int ROUNDS = 5;
constexpr std::string_view SENDER = "writer";

struct StoredRow {
  std::int64_t id;
  std::string body;
  std::int64_t delivered;
};

class StressSpoolCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::env::set("QEP_HOME", (tmp_.path() / "home").string()).has_value());
    base_ = common::kivery::kivery_dir();
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // A pause of up to `longest`, so that the kill lands at a different point in the call
  // that follows the last report.
  void pause_up_to(std::chrono::microseconds longest) {
    std::this_thread::sleep_for(std::chrono::microseconds(pick(0, static_cast<int>(longest.count()))));
  }

  std::filesystem::path db_file(const std::string& perch) const { return base_ / perch / "spool.db"; }

  sqlite::Connection open_db(const std::string& perch) const {
    auto db = sqlite::Connection::open(db_file(perch), 5000ms);
    if (!db) throw std::runtime_error(sqlite::debug_text(db.error()));
    return std::move(*db);
  }

  // Every line of PRAGMA integrity_check, through a connection of our own; "ok" when the
  // database is sound.
  std::string integrity(const std::string& perch) const {
    auto db = open_db(perch);
    auto statement = db.prepare("PRAGMA integrity_check");
    if (!statement) return sqlite::debug_text(statement.error());
    std::string lines;
    while (statement->step().value_or(false)) lines += statement->column_text(0).value_or("?");
    return lines;
  }

  std::vector<StoredRow> stored_rows(const std::string& perch) const {
    auto db = open_db(perch);
    auto statement = db.prepare("SELECT id, body, delivered FROM messages ORDER BY id");
    std::vector<StoredRow> rows;
    while (statement && statement->step().value_or(false))
      rows.push_back({statement->column_int64(0).value_or(-1), statement->column_text(1).value_or("?"),
                      statement->column_int64(2).value_or(-1)});
    return rows;
  }

  // Stores "m0" .. "m<count-1>" from SENDER in one transaction (fast, and not under test).
  void prestore(const std::string& perch, int count) const {
    auto db = spool::open_spool(perch, base_);
    ASSERT_TRUE(db.has_value()) << spool::debug_text(db.error());
    ASSERT_TRUE(db->execute_batch("BEGIN").has_value());
    for (int i = 0; i < count; ++i) {
      const std::string body = body_of(i);
      ASSERT_TRUE(db->execute("INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, 0)",
                              {SENDER, std::string_view(body)})
                      .has_value());
    }
    ASSERT_TRUE(db->execute_batch("COMMIT").has_value());
  }

  // The spool still takes a message and gives back, oldest first, what waited in it
  // followed by that message.
  void expect_stores_and_drains(const std::string& perch, std::vector<std::string> waiting) const {
    ASSERT_TRUE(spool::spool_message(perch, SENDER, "after the crash", base_).has_value());
    waiting.push_back(spool::drained_text(SENDER, "after the crash"));
    auto drained = spool::drain_all(perch, base_);
    ASSERT_TRUE(drained.has_value()) << spool::debug_text(drained.error());
    EXPECT_EQ(*drained, waiting);
    EXPECT_EQ(spool::pending_count(perch, base_).value_or(-1), 0);
    EXPECT_EQ(spool::drain_one(perch, base_).value_or("drain_one failed"), std::nullopt);
  }

  // Reads reports until `count` have come or the child stopped sending.
  static void read_reports(int fd, std::vector<std::string>& reports, std::size_t count) {
    while (reports.size() < count) {
      auto report = stress::next_report(fd);
      if (!report) return;
      reports.push_back(std::move(*report));
    }
  }

  static std::string body_of(int i) { return "m" + std::to_string(i); }
  static std::string text_of(int i) { return spool::drained_text(SENDER, body_of(i)); }

  selftest::EnvGuard guard_{"QEP_HOME"};
  selftest::TempDir tmp_;
  std::filesystem::path base_;
  const unsigned seed_ = std::random_device{}();
  std::mt19937 random_{seed_};
};

TEST_F(StressSpoolCrash, ChildKilledWhileStoringKeepsEveryReportedMessage) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string perch = "store-" + std::to_string(round);
    Pipe reports;
    Child child([&] {
      reports.close_read();
      for (int i = 0;; ++i) {
        if (!spool::spool_message(perch, SENDER, body_of(i), base_)) ::_exit(stress::CHILD_FAILED);
        if (!stress::send_report(reports.write_end(), body_of(i))) ::_exit(stress::CHILD_FAILED);
      }
    });
    reports.close_write();

    std::vector<std::string> reported;
    read_reports(reports.read_end(), reported, static_cast<std::size_t>(pick(1, 120)));
    pause_up_to(3000us);
    child.kill();
    ASSERT_TRUE(child.killed()) << "the child ended before it was killed, status " << child.wait();
    read_reports(reports.read_end(), reported, SIZE_MAX);

    EXPECT_EQ(integrity(perch), "ok");
    // Every reported message is there, in order; at most one more, whose insert had
    // committed when the kill came before its report.
    const auto rows = stored_rows(perch);
    ASSERT_GE(rows.size(), reported.size());
    ASSERT_LE(rows.size(), reported.size() + 1);
    std::vector<std::string> waiting;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i < reported.size()) {
        EXPECT_EQ(rows[i].body, reported[i]);
      }
      EXPECT_EQ(rows[i].body, body_of(static_cast<int>(i)));
      EXPECT_EQ(rows[i].delivered, 0);
      waiting.push_back(text_of(static_cast<int>(i)));
    }
    ASSERT_NO_FATAL_FAILURE(expect_stores_and_drains(perch, waiting));
  }
}

TEST_F(StressSpoolCrash, ChildKilledWhileDrainingOneByOneLosesNoRow) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  constexpr int ROWS = 300;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string perch = "drain-one-" + std::to_string(round);
    ASSERT_NO_FATAL_FAILURE(prestore(perch, ROWS));
    Pipe reports;
    Child child([&] {
      reports.close_read();
      for (;;) {
        auto text = spool::drain_one(perch, base_);
        if (!text) ::_exit(stress::CHILD_FAILED);
        // A child that ran ahead of a slow parent and emptied the spool waits for its kill.
        if (!*text) break;
        if (!stress::send_report(reports.write_end(), **text)) ::_exit(stress::CHILD_FAILED);
      }
      for (;;) ::pause();
    });
    reports.close_write();

    std::vector<std::string> reported;
    read_reports(reports.read_end(), reported, static_cast<std::size_t>(pick(1, 200)));
    pause_up_to(3000us);
    child.kill();
    ASSERT_TRUE(child.killed()) << "the child ended before it was killed, status " << child.wait();
    read_reports(reports.read_end(), reported, SIZE_MAX);

    EXPECT_EQ(integrity(perch), "ok");
    const auto rows = stored_rows(perch);
    ASSERT_EQ(rows.size(), std::size_t{ROWS}) << "a row was lost";
    // Drains take the oldest row first: the reported rows, then at most one whose mark
    // had committed when the kill came before its report; every later row waits.
    std::size_t delivered = 0;
    while (delivered < rows.size() && rows[delivered].delivered == 1) ++delivered;
    ASSERT_GE(delivered, reported.size());
    ASSERT_LE(delivered, reported.size() + 1);
    std::vector<std::string> waiting;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].body, body_of(static_cast<int>(i)));
      if (i < reported.size()) {
        EXPECT_EQ(reported[i], text_of(static_cast<int>(i)));
      }
      EXPECT_EQ(rows[i].delivered, i < delivered ? 1 : 0) << "row " << rows[i].id;
      if (i >= delivered) waiting.push_back(text_of(static_cast<int>(i)));
    }
    ASSERT_NO_FATAL_FAILURE(expect_stores_and_drains(perch, waiting));
  }
}

// A child that reports "starting", drains the perch's spool whole and then reports each
// drained text.
Child drain_all_child(const std::string& perch, const std::filesystem::path& base, Pipe& reports) {
  Child child([&] {
    reports.close_read();
    if (!stress::send_report(reports.write_end(), "starting")) ::_exit(stress::CHILD_FAILED);
    auto texts = spool::drain_all(perch, base);
    if (!texts) ::_exit(stress::CHILD_FAILED);
    for (const auto& text : *texts)
      if (!stress::send_report(reports.write_end(), text)) ::_exit(stress::CHILD_FAILED);
  });
  reports.close_write();
  return child;
}

TEST_F(StressSpoolCrash, ChildKilledWhileDrainingAllMarksAllOrNone) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  constexpr int ROWS = 500;
  // How long a child takes from its start report to its first drained text, measured on
  // a child left alone, so that the kills spread over the drain itself.
  std::chrono::microseconds drain_time{};
  {
    ASSERT_NO_FATAL_FAILURE(prestore("calibration", ROWS));
    Pipe reports;
    Child child = drain_all_child("calibration", base_, reports);
    std::vector<std::string> reported;
    read_reports(reports.read_end(), reported, 1);
    const auto start = platform::clock::mono_now();
    read_reports(reports.read_end(), reported, SIZE_MAX);
    drain_time = std::chrono::duration_cast<std::chrono::microseconds>(platform::clock::mono_now() - start);
    ASSERT_TRUE(child.exited_cleanly());
    ASSERT_EQ(reported.size(), std::size_t{ROWS + 1});
  }

  for (int round = 0; round < ROUNDS + 1; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string perch = "drain-all-" + std::to_string(round);
    ASSERT_NO_FATAL_FAILURE(prestore(perch, ROWS));
    Pipe reports;
    Child child = drain_all_child(perch, base_, reports);
    std::vector<std::string> reported;
    read_reports(reports.read_end(), reported, 1);
    ASSERT_EQ(reported, std::vector<std::string>{"starting"});
    reported.clear();
    pause_up_to(drain_time + drain_time / 4);
    child.kill();
    ASSERT_TRUE(child.killed() || child.exited_cleanly()) << "status " << child.wait();
    read_reports(reports.read_end(), reported, SIZE_MAX);

    EXPECT_EQ(integrity(perch), "ok");
    const auto rows = stored_rows(perch);
    ASSERT_EQ(rows.size(), std::size_t{ROWS}) << "a row was lost";
    std::size_t delivered = 0;
    for (const auto& row : rows) delivered += row.delivered == 1;
    ASSERT_TRUE(delivered == 0 || delivered == rows.size())
        << delivered << " of " << rows.size() << " marked";
    // What the child reported was drained, in order, and is marked.
    if (!reported.empty()) {
      EXPECT_EQ(delivered, rows.size());
    }
    for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_EQ(reported[i], text_of(static_cast<int>(i)));
    std::vector<std::string> waiting;
    if (delivered == 0)
      for (int i = 0; i < ROWS; ++i) waiting.push_back(text_of(i));
    ASSERT_NO_FATAL_FAILURE(expect_stores_and_drains(perch, waiting));
  }
}

}  // namespace
