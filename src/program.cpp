#include <exception>
#include <iostream>

#include "main.h"
#include "platform/fatal.h"

int main(int argc, char** argv) {
  try {
    return kiv_selftest::run_checks(argc, argv);
  } catch (const platform::FatalStop& stop) {
    std::cerr << stop.what() << "\n";
    return 101;
  }
}
