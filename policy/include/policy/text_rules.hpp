// The pull-request title and body the agent asks for. Both are read in
// terminals (`gh pr view`) and in review, where control characters can hide or
// reorder what the reviewer sees.
#pragma once

#include <string_view>

#include "policy/refusal.hpp"

namespace policy {

// A title must hold something besides White_Space and must be a single line
// (no line feed, no carriage return). It holds no C0 control (tab included),
// no DEL, no C1 control (U+0080 to U+009F) and no bidirectional override or
// isolate (U+202A to U+202E, U+2066 to U+2069). It is used unchanged.
Checked<void> check_title(std::string_view title);

// A body holds none of the characters a title refuses, except tab, line feed
// and carriage return. It is used unchanged.
Checked<void> check_body(std::string_view body);

}  // namespace policy
