#pragma once
// The test runner: takes a static table of named checks, reads its options from the
// command line, runs the selected checks on worker threads and reports them.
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
  ShouldFail should_fail = ShouldFail::no;
  std::optional<std::string_view> expected_message{};
  bool compile_fail = false;
  bool no_run = false;
  Kind kind = Kind::unit;

  std::string_view own_name() const;  // the part after the last "::"
  const char* source_file() const { return check->file; }
  unsigned start_line() const { return check->line; }
  unsigned start_column() const { return check->column; }
  unsigned end_line() const { return check->line; }
  unsigned end_column() const { return check->column + static_cast<unsigned>(own_name().size()); }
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

// Runs the runner over a table with the given arguments (without the program name);
// the report goes to `out`, option errors and help to `err`. Returns the exit status:
// 0 all selected checks passed (or only listed), 1 some failed, 2 the options were wrong.
// What a check writes through platform::console is captured on its worker thread and
// shown with its failure, unless --nocapture lets it through as it comes.
int run_tests(std::span<const CheckDescriptor> table, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err);

// The same, printing to standard output and standard error.
int run_tests_main(std::span<const CheckDescriptor> table, int argc, char** argv);

}  // namespace selftest
