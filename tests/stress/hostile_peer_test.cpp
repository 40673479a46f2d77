// A listener that faces peers which send nothing, stop in the middle of a frame or
// announce more than the limit still receives every real frame, keeps each wait within
// its bound plus the frame read bound, and keeps no descriptor of any connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child.h"
#include "common/kivery.h"
#include "common/listener.h"
#include "common/registry.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/net.h"
#include "selftest/env.h"

namespace {

namespace listener = common::listener;
using listener::Listener;
using namespace std::chrono_literals;
using platform::net::Socket;

// Fifty groups of three hostile peers and one real frame: 200 connections.
constexpr int GROUPS = 50;
constexpr int HOSTILE_PER_GROUP = 3;
// In these groups the first hostile peer is one that stalls (an index into
// hostile_kinds()) and stays open to the end, so the listener has to give up on it by
// itself.
struct Held {
  int group;
  std::size_t kind;
};
constexpr Held HELD[] = {{12, 0}, {37, 5}};
// The deadline of each wait, from its start.
constexpr auto WAIT = 100ms;
// Room for a loaded machine on top of the bounds the listener promises.
constexpr auto SLACK = 1500ms;
constexpr std::string_view SENDER = "honest";

std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

struct Hostile {
  const char* name;
  std::string bytes;  // what the peer sends before it goes quiet
};

const std::vector<Hostile>& hostile_kinds() {
  static const std::vector<Hostile> kinds = {
      {"sends nothing", ""},
      {"half a header", header(0x01020304).substr(0, 2)},
      {"three header bytes", header(0).substr(0, 3)},
      {"a length one above the limit", header(listener::MAX_FRAME_LEN + 1)},
      {"the largest length", header(0xFFFFFFFF)},
      {"half a payload", header(64) + "only part of it"},
      {"a payload that is not UTF-8", header(2) + "\xff\xfe"},
  };
  return kinds;
}

std::string body_of(int group) { return "frame " + std::to_string(group); }

// The perch's side: a thread that waits on the listener, wait after wait, keeps every
// frame and the largest time by which a wait ended after its deadline.
class Server {
 public:
  Server() {
    auto bound = Listener::bind("hostile-target", 500ms);
    if (!bound) throw std::runtime_error(debug_text(bound.error()));
    listener_.emplace(std::move(*bound));
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() { stop(); }

  // Where senders find the listener: its registry row.
  std::optional<platform::net::Address> address() const {
    const auto text = common::registry::lookup_agent_address(listener_->id(), listener_->kivery_dir());
    return text ? platform::net::Address::parse(*text) : std::nullopt;
  }

  // Waits up to `timeout` for the `count`-th frame.
  bool await_frames(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
  }

  // Stops the thread and drops the listener.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    listener_.reset();
  }

  std::vector<std::string> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::chrono::nanoseconds worst_overrun() const { return worst_overrun_; }

 private:
  void serve() {
    while (!stopping_) {
      const auto deadline = platform::clock::mono_now() + WAIT;
      auto frame = listener_->blocking_until(deadline);
      worst_overrun_ =
          std::max<std::chrono::nanoseconds>(worst_overrun_, platform::clock::mono_now() - deadline);
      if (frame) {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(*frame));
        arrived_.notify_all();
      }
    }
  }

  std::optional<Listener> listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> frames_;
  std::chrono::nanoseconds worst_overrun_{0};  // written by the thread only, read after stop
};

TEST(StressHostilePeers, RealFramesGetThroughAndNoWaitOverrunsItsBounds) {
  selftest::EnvGuard guard{"QEP_HOME"};
  selftest::TempDir tmp;
  ASSERT_TRUE(platform::env::set("QEP_HOME", (tmp.path() / "home").string()).has_value());
  (void)common::kivery::kivery_dir();
  const int descriptors_before = stress::open_descriptors();

  Server server;
  const auto address = server.address();
  ASSERT_TRUE(address.has_value());
  const auto& kinds = hostile_kinds();
  std::vector<Socket> held;
  int connections = 0;
  for (int group = 0; group < GROUPS; ++group) {
    SCOPED_TRACE("group " + std::to_string(group));
    const auto held_here = std::ranges::find(HELD, group, &Held::group);
    const bool holds = held_here != std::end(HELD);
    // The hostile peers queue up before the real frame. Those not held go quiet and are
    // closed only after the frame is written, so the listener meets some of them while
    // they are still open and others already closed.
    std::vector<Socket> quiet;
    for (int k = 0; k < HOSTILE_PER_GROUP; ++k, ++connections) {
      const bool hold = holds && k == 0;
      const Hostile& kind = kinds[hold ? held_here->kind : (group * HOSTILE_PER_GROUP + k) % kinds.size()];
      auto peer = platform::net::connect(*address, 2s);
      ASSERT_TRUE(peer.has_value()) << kind.name << ": " << peer.error().message();
      ASSERT_TRUE(peer->write_all(kind.bytes).has_value()) << kind.name;
      (hold ? held : quiet).push_back(std::move(*peer));
    }
    {
      auto honest = platform::net::connect(*address, 2s);
      ASSERT_TRUE(honest.has_value()) << honest.error().message();
      ASSERT_TRUE(listener::write_frame(*honest, SENDER, body_of(group)).has_value());
      ++connections;
    }
    std::this_thread::sleep_for(1ms);
    quiet.clear();
    // A held peer costs the listener its read bound before the frame's turn comes.
    ASSERT_TRUE(server.await_frames(
        static_cast<std::size_t>(group + 1),
        std::chrono::duration_cast<std::chrono::milliseconds>(listener::FRAME_READ_TIMEOUT + WAIT + 10s)))
        << "the frame of group " << group << " did not arrive";
  }
  held.clear();
  server.stop();
  ASSERT_EQ(connections, 200);

  std::vector<std::string> expected;
  for (int group = 0; group < GROUPS; ++group)
    expected.push_back("__REPLY_TO__:" + std::string(SENDER) + "\n" + body_of(group) + "\n");
  EXPECT_EQ(server.frames(), expected);
  EXPECT_LT(server.worst_overrun(), listener::FRAME_READ_TIMEOUT + SLACK)
      << "a wait ended "
      << std::chrono::duration_cast<std::chrono::milliseconds>(server.worst_overrun()).count()
      << " ms after its deadline";
  EXPECT_LE(stress::open_descriptors(), descriptors_before + 2);
}

}  // namespace
