// Eight processes deliver to one perch at once while the perch starts and stops
// listening: every message arrives exactly once, as a frame or as a spooled row. A stale
// registry row, left by a listener whose process died, goes with the first delivery that
// cannot connect to it, in the middle of that load.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "common/delivery.h"
#include "common/kivery.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "selftest/env.h"

namespace {

namespace registry = common::registry;
namespace spool = common::spool;
using common::delivery::deliver_to_perch;
using common::listener::Listener;
using namespace std::chrono_literals;
using stress::Child;
using stress::Pipe;

constexpr int SENDERS = 8;
constexpr int PER_SENDER = 1000;
constexpr int PHASES = 2;
constexpr int PER_PHASE = PER_SENDER / PHASES;
// A sender writes one progress byte after every PROGRESS_EVERY deliveries.
constexpr int PROGRESS_EVERY = 50;
constexpr int PROGRESS_PER_PHASE = SENDERS * PER_PHASE / PROGRESS_EVERY;
// A guard against a hang, far above what the test takes (seconds, also on two cores under
// a sanitizer): a sender that stopped reporting fails the test once this has passed.
constexpr auto BUDGET = 120s;
constexpr std::string_view TARGET = "load-target";

std::string sender_id(int sender) { return "s" + std::to_string(sender); }
std::string body_of(int sender, int message) {
  return sender_id(sender) + "-" + std::to_string(message);
}

// One listening phase: binds the target's listener on the calling thread (so that senders
// find it from the moment the constructor returns) and takes frames on a thread of its
// own. stop() is called only once every sender is idle: the thread then takes what is
// still queued and the listener is dropped, so no written frame is left unread.
class ListeningPhase {
 public:
  explicit ListeningPhase(std::vector<std::string>& frames) : frames_(frames) {
    auto bound = Listener::bind(TARGET, 500ms);
    if (!bound) throw std::runtime_error(bound.error());
    listener_.emplace(std::move(*bound));
    thread_ = std::thread([this] { take_frames(); });
  }
  ListeningPhase(const ListeningPhase&) = delete;
  ListeningPhase& operator=(const ListeningPhase&) = delete;
  ~ListeningPhase() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    listener_.reset();
  }

 private:
  void take_frames() {
    // Once stopping, three waits in a row that find no connection mean the queue is empty.
    int quiet_waits = 0;
    while (quiet_waits < 3) {
      if (auto frame = listener_->blocking_until(platform::clock::mono_now() + 50ms)) {
        frames_.push_back(std::move(*frame));
        quiet_waits = 0;
      } else if (stopping_) {
        ++quiet_waits;
      }
    }
  }

  std::vector<std::string>& frames_;
  std::optional<Listener> listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class StressDeliveryLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::env::set("QEP_HOME", (tmp_.path() / "home").string()).has_value());
    dir_ = common::kivery::kivery_dir();
  }

  // Reads progress bytes until `total` have come in all; false when the senders stopped
  // sending or the budget ran out.
  bool await_progress(int total) {
    while (progress_seen_ < total) {
      const auto left = deadline_ - platform::clock::mono_now();
      if (left <= 0s) return false;
      pollfd p{progress_.read_end(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count())) <= 0)
        return false;
      char bytes[64];
      const ssize_t n = ::read(progress_.read_end(), bytes, sizeof bytes);
      if (n <= 0) return false;
      progress_seen_ += static_cast<int>(n);
    }
    return true;
  }

  // Lets every sender start its next phase.
  void release_senders() { ASSERT_TRUE(stress::write_bytes(go_.write_end(), std::string(SENDERS, 'g'))); }

  // A sender: waits for the go of each phase, then delivers its messages of that phase.
  void send_all(int sender) {
    go_.close_write();
    progress_.close_read();
    for (int phase = 0; phase < PHASES; ++phase) {
      char go = 0;
      if (!stress::read_bytes(go_.read_end(), &go, 1)) ::_exit(stress::CHILD_FAILED);
      for (int m = phase * PER_PHASE; m < (phase + 1) * PER_PHASE; ++m) {
        deliver_to_perch(TARGET, sender_id(sender), body_of(sender, m));
        if ((m + 1) % PROGRESS_EVERY == 0 && !stress::write_bytes(progress_.write_end(), "p"))
          ::_exit(stress::CHILD_FAILED);
      }
    }
  }

  selftest::EnvGuard guard_{"QEP_HOME"};
  selftest::TempDir tmp_;
  std::filesystem::path dir_;
  Pipe go_;
  Pipe progress_;
  int progress_seen_ = 0;
  const std::chrono::steady_clock::time_point deadline_ = platform::clock::mono_now() + BUDGET;
};

TEST_F(StressDeliveryLoad, EveryMessageArrivesOnceWhileThePerchStartsAndStopsListening) {
  // A perch whose process ended without dropping its listener: its row stays behind,
  // pointing at a port that nobody listens on any more. The child is reaped, so its pid
  // names no process.
  Child ghost([] {
    auto listener = Listener::bind("ghost", 500ms);
    ::_exit(listener ? 0 : stress::CHILD_FAILED);
  });
  ASSERT_TRUE(ghost.exited_cleanly());
  ASSERT_TRUE(registry::lookup_agent_address("ghost", dir_).has_value());
  ASSERT_EQ(registry::lookup_agent_pid("ghost", dir_), static_cast<std::uint32_t>(ghost.pid()));

  // Every sender is forked before this process starts a thread.
  std::vector<Child> senders;
  senders.reserve(SENDERS);
  for (int s = 0; s < SENDERS; ++s) senders.emplace_back([this, s] { send_all(s); });
  go_.close_read();
  progress_.close_write();

  std::vector<std::string> frames;
  // Phase one: the perch does not listen at first and binds once half of the phase is
  // delivered; it stops when every sender has finished the phase.
  release_senders();
  ASSERT_TRUE(await_progress(PROGRESS_PER_PHASE / 2));
  {
    ListeningPhase listening(frames);
    ASSERT_TRUE(await_progress(PROGRESS_PER_PHASE));
  }

  // Phase two, the same; while the senders spool, one delivery to the dead perch fails
  // to connect and takes its row away.
  release_senders();
  deliver_to_perch("ghost", "main", "to the ghost");
  EXPECT_EQ(registry::lookup_agent_address("ghost", dir_), std::nullopt);
  EXPECT_EQ(spool::drain_all("ghost", dir_).value_or(std::vector<std::string>{}),
            std::vector<std::string>{spool::drained_text("main", "to the ghost")});
  ASSERT_TRUE(await_progress(PROGRESS_PER_PHASE + PROGRESS_PER_PHASE / 2));
  {
    ListeningPhase listening(frames);
    ASSERT_TRUE(await_progress(PHASES * PROGRESS_PER_PHASE));
    for (auto& sender : senders) EXPECT_TRUE(sender.exited_cleanly());
  }

  // A frame carries the drained text of its message and a final line feed.
  std::map<std::string, int> arrivals;
  for (const auto& frame : frames) {
    ASSERT_TRUE(frame.ends_with('\n')) << frame;
    ++arrivals[frame.substr(0, frame.size() - 1)];
  }
  auto spooled = spool::drain_all(TARGET, dir_);
  ASSERT_TRUE(spooled.has_value()) << spool::debug_text(spooled.error());
  for (const auto& text : *spooled) ++arrivals[text];

  int missing = 0, repeated = 0;
  for (int s = 0; s < SENDERS; ++s) {
    for (int m = 0; m < PER_SENDER; ++m) {
      const auto found = arrivals.find(spool::drained_text(sender_id(s), body_of(s, m)));
      if (found == arrivals.end()) {
        ++missing;
        continue;
      }
      repeated += found->second > 1;
      arrivals.erase(found);
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_TRUE(arrivals.empty()) << arrivals.size() << " texts that nobody sent, e.g. " << arrivals.begin()->first;
  // Both ways were taken.
  EXPECT_GT(frames.size(), 0u);
  EXPECT_GT(spooled->size(), 0u);
  std::cout << frames.size() << " frames, " << spooled->size() << " spooled\n";
}

}  // namespace
