// Trimming for text that arrives as raw bytes (program output, paths, request
// members): White_Space is recognised only where the bytes form a well-formed
// UTF-8 character, so an ill-formed sequence is never mistaken for a space.
#pragma once

#include <string_view>

namespace policy::detail {

std::string_view trim_bytes(std::string_view bytes);

}  // namespace policy::detail
