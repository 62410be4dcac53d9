/*
 * Builds a Stop whose message carries the "quarro: " prefix and a final newline.
 */
#include "cli/stop.hpp"

namespace cli {

Stop stop_with(std::string text, int status) {
    return Stop{"quarro: " + std::move(text) + "\n", status};
}

}  // namespace cli
