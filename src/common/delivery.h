#pragma once
// Delivery of one message: a frame to the target's listener when it can be reached,
// otherwise a row in the target's spool. Fire and forget.
#include <string_view>

namespace common::delivery {

void deliver_to_perch(std::string_view target, std::string_view sender, std::string_view body);

}  // namespace common::delivery
