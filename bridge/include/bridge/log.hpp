// The bridge log: its standard error, which quarro points at bridge.log. Lines
// carry no prefix and no time stamp; each is written with one write, and a
// failed write is ignored.
#pragma once

#include <string_view>

namespace bridge {

// Writes `text` (which ends in a line feed) to standard error in one write.
void log_text(std::string_view text);

}  // namespace bridge
