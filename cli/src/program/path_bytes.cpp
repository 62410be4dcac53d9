/*
 * Turns raw path bytes into text for messages by passing them through support::terminal_text.
 */
#include "cli/path_bytes.hpp"

#include "support/terminal_text.hpp"

namespace cli {

std::string display(std::string_view bytes) {
    return support::terminal_text(bytes);
}

}  // namespace cli
