#pragma once
// A removal that stalls, as one on a hung network file system would. While a
// StalledRemoval lives, removing an entry of the given name in this test program (by
// unlinkat, through which folders are emptied) first reports on `report_fd` and then
// waits for ever; every other unlinkat is the system's own. The program defines unlinkat
// itself for this (stalled_removal.cpp), ahead of the C library's. For child processes
// only: the thread that stalls never comes back.
#include <string>

namespace testing_support {

class StalledRemoval {
 public:
  StalledRemoval(std::string name, int report_fd);
  StalledRemoval(const StalledRemoval&) = delete;
  StalledRemoval& operator=(const StalledRemoval&) = delete;
  ~StalledRemoval();
};

}  // namespace testing_support
