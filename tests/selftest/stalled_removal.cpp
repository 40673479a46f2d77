/*
 * Routes this program's unlinkat calls through a hook that, while a StalledRemoval lives, reports
 * and then sleeps for ever on the named entry. All other calls go to the next unlinkat in lookup
 * order. The constructor and destructor set and clear the atomics the hook reads.
 */
#include "stalled_removal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "../support/child.h"

namespace {

std::atomic<const std::string*> stalled_name{nullptr};
std::atomic<int> stall_report_fd{-1};

using Unlinkat = int (*)(int, const char*, int);

Unlinkat next_unlinkat() {
  // The static local runs dlsym once, with thread-safe initialisation.
  static const auto next = reinterpret_cast<Unlinkat>(::dlsym(RTLD_NEXT, "unlinkat"));
  return next;
}

}  // namespace

extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
  // The path is compared exactly as passed, so a name with a folder prefix does not match.
  if (const std::string* name = stalled_name.load(); name != nullptr && std::string_view(path) == *name) {
    (void)stress::send_report(stall_report_fd.load(), "removal stalled");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return next_unlinkat()(dir, path, flags);
}

namespace testing_support {

StalledRemoval::StalledRemoval(std::string name, int report_fd) {
  // The fd is stored before the name, so any thread that sees the name also sees the fd.
  stall_report_fd = report_fd;
  stalled_name = new std::string(std::move(name));  // kept: a stalled thread may still read it
}

// Clearing the name only stops new stalls.
StalledRemoval::~StalledRemoval() { stalled_name = nullptr; }

}  // namespace testing_support
