#include "vm/runner.hpp"

#include <fmt/format.h>

#include "support/process.hpp"
#include "support/utf8.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

support::ProcessSpec spec_for(const Command& command, support::StreamMode in,
                              support::StreamMode out, support::StreamMode err) {
    support::ProcessSpec spec;
    spec.program = command.program;
    spec.argv.reserve(command.args.size() + 1);
    spec.argv.push_back(command.program);
    spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
    spec.set_environment = command.environment;
    spec.stdin_mode = in;
    spec.stdout_mode = out;
    spec.stderr_mode = err;
    return spec;
}

// Starts a child whose streams are not captured and waits for it.
support::Result<int, support::OsError> spawn_and_wait(const support::ProcessSpec& spec) {
    auto pid = support::spawn_process(spec);
    if (!pid) return support::fail(pid.error().os);
    return support::wait_process(*pid);
}

}  // namespace

std::string status_text(int wait_status) {
    return support::describe_wait_status(wait_status);
}

VmResult<void> step_outcome(const Command& command,
                            const support::Result<int, support::OsError>& outcome) {
    if (!outcome)
        return fail_with(fmt::format("{}: {}", render_command(command), outcome.error().message()));
    if (*outcome != 0)
        return fail_with(
            fmt::format("{} failed ({})", render_command(command), status_text(*outcome)));
    return {};
}

VmResult<void> SystemRunner::run_step_command(const Command& command) {
    return step_outcome(command, run_inherited(command));
}

support::Result<int, support::OsError> SystemRunner::run_inherited(const Command& command) {
    using support::StreamMode;
    return spawn_and_wait(
        spec_for(command, StreamMode::inherit, StreamMode::inherit, StreamMode::inherit));
}

support::Result<CommandOutput, support::OsError> SystemRunner::capture_with_status(
    const Command& command) {
    using support::StreamMode;
    auto output = support::run_process(
        spec_for(command, StreamMode::null, StreamMode::capture, StreamMode::capture));
    if (!output) return support::fail(output.error().os);
    return CommandOutput{output->status, std::move(output->stdout_bytes),
                         std::move(output->stderr_bytes)};
}

bool SystemRunner::run_quiet(const Command& command) {
    using support::StreamMode;
    const auto status =
        spawn_and_wait(spec_for(command, StreamMode::inherit, StreamMode::null, StreamMode::null));
    return status && *status == 0;
}

VmResult<void> RecordingRunner::run_step_command(const Command& command) {
    say(console_, "    + " + render_command(command));
    return {};
}

VmResult<std::string> capture_command(CommandRunner& runner, const Command& command) {
    auto output = runner.capture_with_status(command);
    if (!output)
        return fail_with(fmt::format("{}: {}", render_command(command), output.error().message()));
    if (output->status != 0) {
        const std::string stderr_text = display(output->stderr_bytes);
        return fail_with(fmt::format("{} failed ({}): {}", render_command(command),
                                     status_text(output->status), support::trim(stderr_text)));
    }
    return display(output->stdout_bytes);
}

}  // namespace vm
