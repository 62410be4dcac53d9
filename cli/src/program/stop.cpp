/*
 * Builds Stop values: each message is prefixed with "quarro: " and ended with a newline.
 * pointing_at_doctor adds one more such line, which sends the user to `quarro doctor`.
 */
#include "cli/stop.hpp"

namespace cli {

Stop stop_with(std::string text, int status) {
    return Stop{"quarro: " + std::move(text) + "\n", status};
}

Stop pointing_at_doctor(Stop stop) {
    stop.message += "quarro: run `quarro doctor` to check every precondition\n";
    return stop;
}

}  // namespace cli
