#pragma once
// Delivery of one message: a frame to the target's listener when it can be reached,
// otherwise a row in the target's spool. Fire and forget.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace common::delivery {

// The longest wait for the connection to the target's recorded address.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{2};
// The longest time the frame may take to be written once connected. A small frame fits
// the socket buffers and is written at once; a large one waits for the listener to read,
// and a listener that does not read in time gets the message through its spool instead.
inline constexpr std::chrono::seconds FRAME_WRITE_TIMEOUT{2};

// Looks the target up in the registry, connects and writes one frame with the sender as
// reply-to id. When there is no usable address (none, not numeric, or not a loopback
// address), the row's recorded process is gone, the connection fails or the write fails,
// the message goes to the target's spool. A row whose recorded process is gone, found
// before connecting or after a failed connection, is removed, and no connection is made
// to its address: another listener may have been given its port since. Sender and body go out as UTF-8: each
// ill-formed sequence in them becomes U+FFFD. Every failure is absorbed.
void deliver_to_perch(std::string_view target, std::string_view sender, std::string_view body);

// The stale-row test after a failed connection: when the target's row records a process
// id and `process_gone` says that process has gone, the row is deleted, but only while it
// still records that id, so a listener that registered the target in the meantime keeps
// its row. deliver_to_perch passes the process layer's test.
void remove_stale_row(std::string_view target, const std::filesystem::path& dir,
                      const std::function<bool(std::uint32_t pid)>& process_gone);

}  // namespace common::delivery
