/*
 * Builds process specifications and runs one child command to its end, turning every kind of
 * failure into a Stop. A failure to start counts as "not found". A nonzero exit keeps the child's
 * own status and adds no message of its own. A death by signal becomes the general failure status.
 */
#include "cli/run_step.hpp"

#include <sys/wait.h>

#include "cli/output.hpp"
#include "cli/path_bytes.hpp"

namespace cli {

support::ProcessSpec command_spec(std::vector<std::string> argv, support::StreamMode in,
                                  support::StreamMode out, support::StreamMode err) {
    support::ProcessSpec spec;
    // argv must not be empty. Its first element is taken as the program to run.
    spec.program = argv.front();
    spec.argv = std::move(argv);
    spec.stdin_mode = in;
    spec.stdout_mode = out;
    spec.stderr_mode = err;
    return spec;
}

support::ProcessSpec inherited_command(std::vector<std::string> argv) {
    return command_spec(std::move(argv), support::StreamMode::inherit, support::StreamMode::inherit,
                        support::StreamMode::inherit);
}

support::Result<void, Stop> run_step(const support::ProcessSpec& command) {
    // What we wrote so far must reach the terminal before the child writes.
    flush_output();
    auto started = support::spawn_process(command);
    if (!started)
        return support::fail(stop_with(
            "could not run " + display(command.program) + ": " + started.error().os.message(),
            k_exit_not_found));
    auto waited = support::wait_process(*started);
    if (!waited)
        return support::fail(stop_with("could not wait for " + display(command.program) + ": " +
                                       waited.error().message()));
    const int status = *waited;
    if (WIFEXITED(status)) {
        // A clean exit with code 0 is the only success.
        if (WEXITSTATUS(status) == 0) return {};
        // The child's exit code becomes the status, with no message of our own. For example, exit
        // 3 gives Stop{"", 3}, and the child's own stderr has already explained the failure.
        return support::fail(Stop{"", WEXITSTATUS(status)});
    }
    // This branch covers a child that ended without a normal exit, such as one killed by a signal.
    return support::fail(Stop{"", k_exit_failure});
}

}  // namespace cli
