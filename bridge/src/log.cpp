/*
 * Writes text to standard error, retrying a write interrupted by a signal.
 */
#include "bridge/log.hpp"

#include <unistd.h>

#include <cerrno>

namespace bridge {

void log_text(std::string_view text) {
    while (::write(STDERR_FILENO, text.data(), text.size()) < 0 && errno == EINTR) {
    }
}

}  // namespace bridge
