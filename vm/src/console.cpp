/*
 * Writes console lines with the shared prefix: say goes to standard output, and warn adds
 * "warning: " and goes to standard error.
 */
#include "vm/console.hpp"

#include <unistd.h>

#include "support/file.hpp"

namespace vm {

void say(Console& console, std::string_view line) {
    std::string text(k_prefix);
    text += line;
    text += '\n';
    console.out(text);
}

void warn(Console& console, std::string_view message) {
    std::string text(k_prefix);
    text += "warning: ";
    text += message;
    text += '\n';
    console.err(text);
}

// Write failures are ignored, so printing never fails a command.
void StdConsole::out(std::string_view text) {
    (void)support::write_all(STDOUT_FILENO, text);
}

void StdConsole::err(std::string_view text) {
    (void)support::write_all(STDERR_FILENO, text);
}

}  // namespace vm
