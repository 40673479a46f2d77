#pragma once
// How many lock requests wait on a file, as the kernel lists them in /proc/locks: a line
// "N: -> OFDLCK ADVISORY WRITE -1 fe:00:10953116 8 8" is a request of some process that
// waits for a lock on bytes 8 to 8 of the file with inode 10953116. Tests use it to know
// that a writer has queued before they go on.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testing_support {

// Requests that wait on any of the files (folders too) named, by device and inode.
inline int waiting_lock_requests(const std::filesystem::path& a, const std::filesystem::path& b = {}) {
  const auto key = [](const std::filesystem::path& path) -> std::string {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return "";
    char text[64];
    std::snprintf(text, sizeof text, "%02x:%02x:%lu", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    return text;
  };
  const std::string keys[] = {key(a), key(b)};
  std::ifstream locks("/proc/locks");
  int waiting = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string word;
    bool blocked = false;
    while (words >> word) {
      if (word == "->") blocked = true;
      for (const auto& k : keys)
        if (blocked && !k.empty() && word == k) ++waiting;
    }
  }
  return waiting;
}

// Waits up to `limit` until at least `count` requests wait on the files; whether they do.
inline bool await_lock_requests(int count, const std::filesystem::path& a,
                                const std::filesystem::path& b = {},
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (waiting_lock_requests(a, b) < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testing_support
