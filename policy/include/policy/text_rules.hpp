// The pull-request title the agent asks for.
#pragma once

#include <string_view>

#include "policy/refusal.hpp"

namespace policy {

// A title must hold something besides White_Space and must be a single line
// (no line feed, no carriage return). It is used unchanged.
Checked<void> check_title(std::string_view title);

}  // namespace policy
