#include "common/delivery.h"

#include <string>

#include "common/kivery.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/text.h"

namespace common::delivery {
namespace {

bool process_gone(std::uint32_t pid) { return platform::process::is_gone(pid); }

// Whether the frame was written whole to the target's listener.
bool send_frame(std::string_view target, std::string_view sender, std::string_view body,
                const std::filesystem::path& dir) {
  const auto row = registry::lookup_agent(target, dir);
  if (!row) return false;
  const auto address = platform::net::Address::parse(row->address);
  // Listeners bind loopback only: a row naming another address was not written by one,
  // and a message never leaves this machine.
  if (!address || !address->is_loopback()) return false;
  // A row whose process can no longer be opened belongs to a listener that died without
  // dropping, and its port may since have been given to another perch's listener: that
  // one must not receive this perch's message. The row goes, and the message to the spool.
  if (row->pid && process_gone(*row->pid)) {
    (void)registry::unregister_agent_with_pid(target, *row->pid, dir);
    return false;
  }
  auto connection = platform::net::connect(*address, CONNECT_TIMEOUT);
  if (!connection) {
    // The process may have ended while the connection was tried.
    remove_stale_row(target, dir, process_gone);
    return false;
  }
  connection->set_deadline(platform::clock::mono_now() + FRAME_WRITE_TIMEOUT);
  return listener::write_frame(*connection, sender, body).has_value();
}

}  // namespace

void remove_stale_row(std::string_view target, const std::filesystem::path& dir,
                      const std::function<bool(std::uint32_t pid)>& process_gone) {
  // Without a recorded pid there is nothing to test, and the row stays.
  const auto pid = registry::lookup_agent_pid(target, dir);
  if (pid && process_gone(*pid)) (void)registry::unregister_agent_with_pid(target, *pid, dir);
}

void deliver_to_perch(std::string_view target, std::string_view sender, std::string_view body) {
  // The frame reader and the spool take UTF-8 only, so a text that is not would be lost
  // on either road; with U+FFFD in place of its bad bytes the message still arrives.
  const std::string sender_text = platform::text::replace_invalid_utf8(sender);
  const std::string body_text = platform::text::replace_invalid_utf8(body);
  const auto dir = kivery::kivery_dir();
  if (send_frame(target, sender_text, body_text, dir)) return;
  (void)spool::spool_message(target, sender_text, body_text, dir);
}

}  // namespace common::delivery
