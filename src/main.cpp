#include "main.h"

#include <array>
#include <iostream>

#include "common/id_validate.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "selftest/env.h"

namespace kiv_selftest {
namespace {

using selftest::CheckDescriptor;
using selftest::HomeUse;

// One line a check: its full name, its body and how it uses the home directory.
// `exclusive`: the check points the home variables elsewhere; `shared`: it works in the
// current home; `none`: it touches no home at all.
constexpr std::array CHECKS{
    // common::id_validate
    CheckDescriptor{"common::id_validate::tests::accepts_reasonable_ids", &common::id_validate::tests::accepts_reasonable_ids, HomeUse::none},
    CheckDescriptor{"common::id_validate::tests::rejects_hostile_ids", &common::id_validate::tests::rejects_hostile_ids, HomeUse::none},
};
static_assert(selftest::names_ascending(CHECKS), "CHECKS: names must be unique and in byte order");

}  // namespace

std::span<const CheckDescriptor> checks() { return CHECKS; }

int run_checks(int argc, char** argv) {
  // A home for the checks that use the current one. Windows always sets LOCALAPPDATA;
  // Linux does not, so when neither it nor USERPROFILE is usable, give the run a scratch
  // home and remove it afterwards. A home the user set is used as it is.
  auto usable = [](const char* name) {
    auto v = platform::env::get(name);
    return v && !v->empty();
  };
  std::optional<selftest::TempDir> scratch;
  if (!usable("LOCALAPPDATA") && !usable("USERPROFILE")) {
    try {
      scratch.emplace();
    } catch (const std::exception& e) {
      std::cerr << "error: " << e.what() << "\n";
      return 2;
    }
    if (auto set = platform::env::set("LOCALAPPDATA", scratch->path().string()); !set) {
      std::cerr << "error: cannot set LOCALAPPDATA: " << set.error().message() << "\n";
      return 2;
    }
  }
  const int status = selftest::run_tests_main(CHECKS, argc, argv);
  if (scratch) (void)platform::env::remove("LOCALAPPDATA");
  return status;
}

}  // namespace kiv_selftest
