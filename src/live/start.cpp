#include "live/start.h"

#include <source_location>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/replace.h"
#include "selftest/env.h"

namespace live::start {
namespace {

// One name inside the folder: nothing that climbs out of it or reaches into another
// folder (the backslash counts too: it separates on Windows, where kiv came from), and
// no NUL, which would cut the name short.
bool is_plain_file_name(std::string_view name) {
  constexpr std::string_view FORBIDDEN("/\\\0", 3);
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(FORBIDDEN) == std::string_view::npos;
}

}  // namespace

void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view dest_name) {
  if (!is_plain_file_name(dest_name)) return;
  const auto meta = platform::fs::metadata(source);
  if (!meta || meta->size == 0) return;
  // Should the folder not come into being, the copy below fails and the source is kept.
  (void)platform::fs::create_dir_all(dest_dir);
  const auto dest = dest_dir / dest_name;
  // The copy goes to a file of its own that replaces the destination only once it is
  // whole, so a copy that fails part way leaves the earlier copy as it was, and it is in
  // place before the log is emptied. What the agent writes to the log meanwhile is added
  // to the copy, and the log is emptied right after that last read, so that nothing it
  // writes is lost in a wait. The log is opened once, a log named through a link included
  // (in a folder that every user may write, only a link of the caller's or of the folder's
  // owner), and emptied through that descriptor; a destination that is the log itself is
  // refused, since emptying it would lose the only copy.
  (void)platform::replace::copy_then_empty(source, dest);
}

}  // namespace live::start

namespace live::start::tests {
namespace {

namespace fs = platform::fs;

// The folder "kiv_test_relocate_<label>" in the system temporary directory, made afresh
// by this check (exclusively, never through a link; one that an earlier run of this user
// left is removed first, another user's fails the check) and removed with its content when
// the check ends, also when it fails or the run is cut short. What the check reads back,
// it reads through the folder made.
class FreshDir : public selftest::OwnedFolder {
 public:
  explicit FreshDir(std::string_view label, std::source_location where = std::source_location::current())
      : OwnedFolder(fs::temp_dir() / ("kiv_test_relocate_" + std::string(label)), where) {}
};

}  // namespace

// The folders' names are fixed, so self-test runs of the same user take turns at them.
KIV_CHECK(test_relocate_log_file) {
  const auto turn = selftest::lock_shared_names();
  const FreshDir src("src");
  const FreshDir dst("dst");
  const std::string content = "test log content\nline two\n";
  selftest::require_ok(src.write_new("agent.log", content), "write agent.log");

  relocate_log_file(src.path() / "agent.log", dst.path(), "agent.log");

  selftest::require(dst.has("agent.log"), "destination file should exist");
  selftest::require_eq(selftest::require_ok(dst.read("agent.log"), "read the copy"), content,
                       "the copy holds the log");
  selftest::require(src.has("agent.log"), "source file should still exist");
  selftest::require_eq(selftest::require_ok(src.read("agent.log"), "read the source"), std::string(),
                       "the source is emptied");
}

KIV_CHECK(test_relocate_log_file_missing_source) {
  const auto turn = selftest::lock_shared_names();
  const FreshDir dst("dst_missing");
  // The name is fixed and lies in a folder that every user may write: whatever stands
  // there (a link included, which is looked at and not followed) would be copied and
  // emptied, so the check refuses to run over it, and over another user's entry names it.
  const std::filesystem::path source = "/tmp/kiv_test_no_such_file_ever.log";
  selftest::require(!selftest::own_entry_at(source), "no file may stand at " + source.string());
  relocate_log_file(source, dst.path(), "missing.log");
  selftest::require(!dst.has("missing.log"), "destination should not be created for missing source");
}

}  // namespace live::start::tests
