#include "common/delivery.h"

#include "common/kivery.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/process.h"

namespace common::delivery {
namespace {

// A row whose process can no longer be opened belongs to a listener that died without
// dropping; without a recorded pid there is nothing to test, and the row stays.
void remove_stale_row(std::string_view target, const std::filesystem::path& dir) {
  const auto pid = registry::lookup_agent_pid(target, dir);
  if (pid && !platform::process::can_open(*pid)) (void)registry::unregister_agent(target, dir);
}

// Whether the frame was written whole to the target's listener.
bool send_frame(std::string_view target, std::string_view sender, std::string_view body,
                const std::filesystem::path& dir) {
  const auto text = registry::lookup_agent_address(target, dir);
  if (!text) return false;
  const auto address = platform::net::Address::parse(*text);
  if (!address) return false;
  auto connection = platform::net::connect(*address, CONNECT_TIMEOUT);
  if (!connection) {
    remove_stale_row(target, dir);
    return false;
  }
  connection->set_deadline(platform::clock::mono_now() + FRAME_WRITE_TIMEOUT);
  return listener::write_frame(*connection, sender, body).has_value();
}

}  // namespace

void deliver_to_perch(std::string_view target, std::string_view sender, std::string_view body) {
  const auto dir = kivery::kivery_dir();
  if (send_frame(target, sender, body, dir)) return;
  (void)spool::spool_message(target, sender, body, dir);
}

}  // namespace common::delivery
