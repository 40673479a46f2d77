/*
 * Runs the self-checks; a fatal stop instead prints its message and exits with status 101.
 */
#include "main.h"
#include "platform/console.h"
#include "platform/fatal.h"

int main(int argc, char** argv) {
  try {
    return kiv_selftest::run_checks(argc, argv);
  } catch (const platform::FatalStop& stop) {
    platform::console::err() << stop.message() + "\n";
    return 101;
  }
}
