/*
 * Replaces the current process with a command and reports only when that fails.
 */
#include "cli/replace_process.hpp"

#include <cerrno>
#include <string>

#include "cli/output.hpp"

namespace cli {

Stop replace_process(const support::ProcessSpec& command, std::string_view what) {
    // Output still in stdio's buffers would be lost when the process image is replaced.
    flush_output();
    const support::ProcessError error = support::exec_process(command);
    // Any return from exec_process counts as a failure. ENOENT gets the not-found status, and
    // every other error gets the general failure status.
    const int status = error.os.code == ENOENT ? k_exit_not_found : k_exit_failure;
    return stop_with("could not run " + std::string(what) + ": " + error.os.message(), status);
}

}  // namespace cli
