#pragma once
// A home of its own for a benchmark run, removed at the end. Spools lie in its kivery
// directory, as delivery puts them, so a store's marker lands in the perch's folder.
#include <filesystem>

#include "common/kivery.h"
#include "platform/env.h"
#include "selftest/env.h"

namespace bench {

struct Home {
  selftest::TempDir tmp;
  std::filesystem::path kivery;
  Home() {
    (void)platform::env::set("QEP_HOME", (tmp.path() / "home").string());
    kivery = common::kivery::kivery_dir();
  }
};

inline Home& home() {
  static Home h;
  return h;
}

}  // namespace bench
