#include "live/start.h"

#include <string>
#include <string_view>

#include "platform/file_lock.h"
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

// A fresh folder "kiv_test_relocate_<label>" in the system temporary directory, removed
// with its content when the check ends, also when it fails or the run is cut short.
class FreshDir {
 public:
  explicit FreshDir(std::string_view label)
      : owned_(fs::temp_dir() / ("kiv_test_relocate_" + std::string(label))) {
    (void)fs::remove_all(path());
    selftest::require_ok(fs::create_dir_all(path()), "create " + path().string());
  }
  const std::filesystem::path& path() const { return owned_.path(); }

 private:
  selftest::OwnedFolder owned_;
};

// The folders' names are fixed, so self-test runs at the same time would share them.
platform::file_lock::Held lock_the_folders() { return selftest::lock_shared_names(); }

}  // namespace

KIV_CHECK(test_relocate_log_file) {
  const auto folders = lock_the_folders();
  const FreshDir src_dir("src");
  const FreshDir dst_dir("dst");
  const auto& src = src_dir.path();
  const auto& dst = dst_dir.path();
  const std::string content = "test log content\nline two\n";
  const auto log = src / "agent.log";
  selftest::require_ok(fs::write_file(log, content), "write agent.log");

  relocate_log_file(log, dst, "agent.log");

  const auto copy = dst / "agent.log";
  selftest::require(fs::exists(copy), "destination file should exist");
  selftest::require_eq(selftest::require_ok(fs::read_bytes(copy), "read the copy"), content,
                       "the copy holds the log");
  selftest::require(fs::exists(log), "source file should still exist");
  selftest::require_eq(selftest::require_ok(fs::read_bytes(log), "read the source"), std::string(),
                       "the source is emptied");
}

KIV_CHECK(test_relocate_log_file_missing_source) {
  const auto folders = lock_the_folders();
  const FreshDir dst("dst_missing");
  // The name is fixed and lies in a folder that every user may write: a file that someone
  // put there would be copied and emptied, so the check refuses to run over one.
  const std::filesystem::path source = "/tmp/kiv_test_no_such_file_ever.log";
  selftest::require(!fs::exists(source), "no file may stand at " + source.string());
  relocate_log_file(source, dst.path(), "missing.log");
  selftest::require(!fs::exists(dst.path() / "missing.log"),
                    "destination should not be created for missing source");
}

}  // namespace live::start::tests
