// Privileged steps: a single command (normally prefixed with sudo) that shares
// our terminal so that sudo can ask for the password, and whose failure
// becomes the exit status of `quarro`.
#pragma once

#include <string>
#include <vector>

#include "cli/stop.hpp"
#include "support/process.hpp"
#include "support/result.hpp"

namespace cli {

// A command whose standard input, output and error are `in`, `out` and `err`;
// argv[0] is the program.
support::ProcessSpec command_spec(std::vector<std::string> argv, support::StreamMode in,
                                  support::StreamMode out, support::StreamMode err);

// A command with all three standard streams inherited; argv[0] is the program.
support::ProcessSpec inherited_command(std::vector<std::string> argv);

// Runs the command and waits for it. A command that cannot be started gives
// "quarro: could not run <program>: <error>" and status 127; one that exits
// non-zero gives its status with no message (it spoke for itself); one killed
// by a signal gives status 1.
support::Result<void, Stop> run_step(const support::ProcessSpec& command);

}  // namespace cli
