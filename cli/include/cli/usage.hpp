// The usage text and version line of `quarro`.
#pragma once

#include <string_view>

namespace cli {

inline constexpr std::string_view k_version_line = "quarro 1.8.0\n";

// The 15 lines of usage, each ended by a line feed.
std::string_view usage_text();

}  // namespace cli
