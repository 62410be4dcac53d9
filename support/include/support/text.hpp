// Plain byte-string helpers.
#pragma once

#include <string_view>
#include <vector>

namespace support {

// The pieces between occurrences of `separator`, empty pieces included: "a::b"
// split at ':' is {"a", "", "b"}, and "" is {""}.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace support
