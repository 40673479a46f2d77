#pragma once
// The test runner: takes a static table of named checks, reads its options from the
// command line, runs the selected checks on worker threads and reports them.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "selftest/check.h"
#include "selftest/env.h"

namespace selftest {

enum class ShouldFail { no, yes, yes_with_message };
enum class Kind { unit, integration, documentation, undetermined };

struct CheckDescriptor {
  std::string_view name;
  const Check* check;
  HomeUse home = HomeUse::none;
  bool ignore = false;
  std::optional<std::string_view> ignore_message{};
  // Other than no: the check passes only by failing; yes_with_message: only by failing
  // with a message that contains expected_message (when there is one).
  ShouldFail should_fail = ShouldFail::no;
  std::optional<std::string_view> expected_message{};
  bool compile_fail = false;
  bool no_run = false;
  Kind kind = Kind::unit;

  std::string_view own_name() const;  // the part after the last "::"
  const char* source_file() const { return check->file; }
  unsigned start_line() const { return check->line; }
  unsigned start_column() const { return CHECK_NAME_COLUMN; }
  unsigned end_line() const { return check->line; }
  unsigned end_column() const { return CHECK_NAME_COLUMN + static_cast<unsigned>(own_name().size()); }
};

// Why a table cannot be run: names out of byte order or repeated.
std::optional<std::string> table_fault(std::span<const CheckDescriptor> table);

// The same rule at build time: `static_assert(selftest::names_ascending(CHECKS))` makes a
// repeated or misplaced name a compile error. Byte order: char_traits<char> compares
// as unsigned char.
constexpr bool names_ascending(std::span<const CheckDescriptor> table) {
  for (std::size_t i = 1; i < table.size(); ++i)
    if (!(table[i - 1].name < table[i].name)) return false;
  return true;
}

// What a program sets up for a run of its checks (a scratch home, say), undone when the
// object goes.
struct Prepared {
  virtual ~Prepared() = default;
};

// How a program adapts the runner.
struct Settings {
  // Called once the options have been read and checks are to run (never for the help,
  // the listing or wrong options); what it returns lives until the last check has ended.
  // An error text means the run cannot start: it is shown, and the run ends with 101.
  std::function<std::expected<std::unique_ptr<Prepared>, std::string>()> prepare;
  // How long a check runs before the pretty and terse reports say that it is still running.
  std::chrono::milliseconds long_check_after = std::chrono::seconds(60);
  // How long a run that a signal ends waits in all, counted from the signal: for its
  // running checks to end and for the removals of folders that had begun to finish. Then
  // it removes what is left anyway. Every check ends well within it; only one that hangs
  // is left.
  std::chrono::milliseconds ending_wait = std::chrono::seconds(5);
};

// Runs the runner over a table with the given arguments (without the program name);
// the report goes to `out`, option errors and help to `err`. Returns the exit status:
// 0 all selected checks passed (or only listed), 1 some failed, 2 the options were wrong,
// 101 the run could not start or its report (help and listing included) could not be
// written whole. The options are read and checked before anything is set up.
// What a check writes through platform::console is captured on its worker thread and
// shown with its failure, unless --nocapture lets it through as it comes. While checks
// run, SIGINT, SIGTERM and SIGHUP stop the run: no further check starts, the running ones
// end (all of the ending waits Settings::ending_wait at most), every TempDir and
// OwnedFolder that exists is removed (the prepared ones too), and the process ends with
// the signal's own status. A SIGINT or SIGTERM that comes meanwhile ends it at once. A
// report write that blocks holds up none of this.
int run_tests(std::span<const CheckDescriptor> table, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err, const Settings& settings = {});

// The same, printing to standard output and standard error.
int run_tests_main(std::span<const CheckDescriptor> table, int argc, char** argv,
                   const Settings& settings = {});

}  // namespace selftest
