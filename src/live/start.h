#pragma once
// Part of `live start`: moving a live agent's log aside before the agent starts again.
#include <filesystem>
#include <string_view>

#include "selftest/check.h"

namespace live::start {

// Copies `source` to `dest_dir`/`dest_name` (creating the folder and its parents,
// overwriting a file of that name), then empties `source`, which stays in place; what
// `source` gains while the copy is made goes to the copy too. A missing or empty source
// changes nothing, and so does a `dest_name` that is not a plain file name (empty, "." or
// "..", or holding a separator); a failed copy leaves the source as it was. In a sticky
// folder that every user may write, a source that another user put there (a link or a
// file) is left alone. Best effort: nothing is reported.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view dest_name);

}  // namespace live::start

namespace live::start::tests {
extern const selftest::Check test_relocate_log_file;
extern const selftest::Check test_relocate_log_file_missing_source;
}  // namespace live::start::tests
