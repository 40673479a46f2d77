#pragma once
// Relative paths in a test: a child process whose working directory is a scratch folder,
// so that the test program's own working directory never changes.
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "child.h"

namespace testing_support {

// Runs `body` in a child whose working directory is `dir`; true when the child could
// move there and the body returned true.
inline bool in_child_at(const std::filesystem::path& dir, const std::function<bool()>& body) {
  stress::Child child([&] {
    if (::chdir(dir.c_str()) != 0 || !body()) ::_exit(stress::CHILD_FAILED);
  });
  return child.exited_cleanly();
}

}  // namespace testing_support
