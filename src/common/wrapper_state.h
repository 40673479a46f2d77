#pragma once
// The wrapper hand-off record: what one wrapper instance passes to the next through a
// file. Written atomically (a reader sees the old file or the new one, never half of
// one) and read exactly once: a file that has been read is deleted.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/io_error.h"
#include "selftest/check.h"

namespace common::wrapper_state {

using std::filesystem::path;

struct WrapperHandoffState {
  std::string session_uuid;
  std::uint32_t gen;
  std::int64_t last_fresh_launch_epoch;
  bool operator==(const WrapperHandoffState&) const = default;
};

// `WrapperHandoffState { session_uuid: "abc-123", gen: 42, last_fresh_launch_epoch: 1714000000 }`
std::string debug_text(const WrapperHandoffState& state);

// The sibling that write_atomic's own file is named after: the target with its extension
// replaced by "json.tmp" (or ".json.tmp" appended when it has none), in the target's
// directory: the sibling that replace::sibling_for gives for the target named as a
// ".json" file.
path tmp_sibling(const path& target);

// The file form: two-space pretty JSON, keys in field order, no final line feed.
// Fails with errc::illegal_byte_sequence when session_uuid is not UTF-8.
std::expected<std::string, std::error_code> render(const WrapperHandoffState& state);

// The strict reader: an object with the three keys in any order (each at most once,
// other keys skipped) or an array of the three values in field order; surrounding JSON
// white space only.
std::optional<WrapperHandoffState> parse(std::string_view text);

// Writes the record to a file of its own in the target's folder (named after the
// temporary sibling), syncs it, then renames it over the target, as
// platform::replace::replace_through_sibling does: concurrent writers never wait for or
// disturb each other, and the last rename wins. A rendering longer than the reader takes
// fails with errc::file_too_large and writes nothing. Returns the error of the step that
// failed, with its path; a failure leaves the target as it was and nothing beside it.
std::expected<void, platform::IoError> write_atomic(const path& target, const WrapperHandoffState& state);

// The record in `target`, deleting the file when it could be read (parsed or not). A file
// that cannot be read (missing, no access, not UTF-8, nested beyond the reader's bound)
// stays and gives nothing. The file is claimed by a rename before it is deleted, so a
// record is read at most once, by one load, and one written after the claim stays for
// the next load.
std::optional<WrapperHandoffState> load_and_delete(const path& target);

}  // namespace common::wrapper_state

namespace common::wrapper_state::tests {
extern const selftest::Check load_malformed_deletes_file_and_returns_none;
extern const selftest::Check load_missing_returns_none;
extern const selftest::Check roundtrip;
extern const selftest::Check write_atomic_no_stray_tmp;
}  // namespace common::wrapper_state::tests
