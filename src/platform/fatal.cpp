/*
 * Builds FatalStop's text as the fixed message, ": " and the cause, and keeps its own copy because
 * what() ends at a NUL. Both fatal overloads only throw.
 */
#include "platform/fatal.h"

namespace platform {

FatalStop::FatalStop(std::string_view fixed, std::string_view cause)
    : std::runtime_error(std::string(fixed) + ": " + std::string(cause)),
      message_(std::string(fixed) + ": " + std::string(cause)) {}

FatalStop::FatalStop(std::string_view fixed) : std::runtime_error(std::string(fixed)), message_(fixed) {}

void fatal(std::string_view fixed, std::string_view cause) { throw FatalStop(fixed, cause); }
void fatal(std::string_view fixed) { throw FatalStop(fixed); }

}  // namespace platform
