// Eight processes deliver to one perch at once while the perch listens and stops
// listening in turn, for equal spells: every message arrives exactly once, as a frame or
// as a spooled row. A stale registry row, left by a listener whose process died, goes
// with the first delivery that cannot connect to it, in the middle of that load.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child.h"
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

constexpr int SENDERS = 8;
constexpr int PER_SENDER = 1000;
// How long the perch listens, and then does not, in each turn.
constexpr auto SPELL = 400ms;
// A guard against a hang, far above what the test takes (seconds, also on two cores under
// a sanitizer): the test fails once this has passed.
constexpr auto BUDGET = 120s;
constexpr std::string_view TARGET = "load-target";

std::string sender_id(int sender) { return "s" + std::to_string(sender); }
std::string body_of(int sender, int message) { return sender_id(sender) + "-" + std::to_string(message); }

// What the parent and the senders share, in memory mapped into every one of them.
// Lock-free atomics work across processes.
struct Shared {
  std::atomic<bool> hold{false};  // the parent asks the senders to stop between deliveries
  std::atomic<int> held{0};       // senders that stopped since it asked
  std::atomic<int> finished{0};   // senders that delivered everything
  std::atomic<int> delivered{0};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// A sender: delivers its messages one after another, stopping between two of them while
// the parent holds the senders.
void send_all(Shared& shared, int sender) {
  for (int m = 0; m < PER_SENDER; ++m) {
    if (shared.hold) {
      ++shared.held;
      while (shared.hold) std::this_thread::sleep_for(1ms);
      --shared.held;
    }
    deliver_to_perch(TARGET, sender_id(sender), body_of(sender, m));
    ++shared.delivered;
  }
  ++shared.finished;
}

// One listening spell: binds the target's listener on the calling thread (so senders
// find it from the moment the constructor returns) and takes frames on a thread of its
// own. stop() is called only while no sender is inside a delivery: the thread then takes
// what is still queued before the listener is dropped, so no written frame is left unread
// (a frame still queued when a listener goes is lost, by design).
class ListeningSpell {
 public:
  explicit ListeningSpell(std::vector<std::string>& frames) : frames_(frames) {
    auto bound = Listener::bind(TARGET, 500ms);
    if (!bound) throw std::runtime_error(debug_text(bound.error()));
    listener_.emplace(std::move(*bound));
    thread_ = std::thread([this] { take_frames(); });
  }
  ListeningSpell(const ListeningSpell&) = delete;
  ListeningSpell& operator=(const ListeningSpell&) = delete;
  ~ListeningSpell() {
    stopping_ = true;
    thread_.join();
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
    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    shared_ = new (memory) Shared;
  }
  void TearDown() override {
    senders_.clear();  // a sender still running after a failure is killed first
    if (shared_) ::munmap(shared_, sizeof(Shared));
  }

  bool all_finished() const { return shared_->finished == SENDERS; }

  // Waits for `done`, polling; false once the budget has run out.
  template <class Done>
  bool await(Done done) const {
    while (!done()) {
      if (platform::clock::mono_now() > deadline_) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // One spell of `SPELL`, cut short when every sender has finished.
  bool spell() const {
    const auto end = platform::clock::mono_now() + SPELL;
    return await([&] { return all_finished() || platform::clock::mono_now() >= end; });
  }

  // Stops the senders between two deliveries; true once every sender still running has
  // stopped, so that nothing is on its way to the listener.
  bool hold_senders() const {
    shared_->hold = true;
    return await([&] { return shared_->held + shared_->finished == SENDERS; });
  }
  void release_senders() const { shared_->hold = false; }

  selftest::EnvGuard guard_{"QEP_HOME"};
  selftest::TempDir tmp_;
  std::filesystem::path dir_;
  Shared* shared_ = nullptr;
  std::vector<Child> senders_;
  const std::chrono::steady_clock::time_point deadline_ = platform::clock::mono_now() + BUDGET;
};

TEST_F(StressDeliveryLoad, EveryMessageArrivesOnceWhileThePerchListensHalfOfTheTime) {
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
  senders_.reserve(SENDERS);
  for (int s = 0; s < SENDERS; ++s) senders_.emplace_back([this, s] { send_all(*shared_, s); });

  std::vector<std::string> frames;
  int turns = 0;
  while (!all_finished()) {
    // Not listening: the senders spool. In the first spell, one delivery to the dead
    // perch fails to connect and takes its row away.
    if (turns++ == 0) {
      deliver_to_perch("ghost", "main", "to the ghost");
      EXPECT_EQ(registry::lookup_agent_address("ghost", dir_), std::nullopt);
      EXPECT_EQ(spool::drain_all("ghost", dir_).value_or(std::vector<std::string>{}),
                std::vector<std::string>{spool::drained_text("main", "to the ghost")});
    }
    ASSERT_TRUE(spell()) << "the senders did not finish in time";
    // Listening: the listener is bound while the senders go on, and stopped while they
    // are held between two deliveries.
    {
      ListeningSpell listening(frames);
      ASSERT_TRUE(spell()) << "the senders did not finish in time";
      ASSERT_TRUE(hold_senders()) << "a sender did not stop in time";
    }
    release_senders();
  }
  for (auto& sender : senders_) EXPECT_TRUE(sender.exited_cleanly());
  EXPECT_EQ(shared_->delivered, SENDERS * PER_SENDER);
  EXPECT_GT(turns, 1) << "the perch never started listening a second time";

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
  EXPECT_TRUE(arrivals.empty()) << arrivals.size() << " texts that nobody sent, e.g. "
                                << arrivals.begin()->first;
  // Both ways were taken.
  EXPECT_GT(frames.size(), 0u);
  EXPECT_GT(spooled->size(), 0u);
  std::cout << turns << " turns: " << frames.size() << " frames, " << spooled->size() << " spooled\n";
}

}  // namespace
