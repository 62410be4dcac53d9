// How `quarro` shows paths, which are raw byte strings.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// A byte string as shown to people (support::terminal_text): controls,
// invalid UTF-8 and backslashes written out as escapes, letters kept.
std::string display(std::string_view bytes);

}  // namespace cli
