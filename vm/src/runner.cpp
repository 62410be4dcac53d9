#include "vm/runner.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/file.hpp"
#include "support/process.hpp"
#include "support/terminal_text.hpp"
#include "support/unique_fd.hpp"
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

// What is kept of each output stream of a detached command: enough for every
// answer quarro-vm reads (the agent's ssh config is at most 1 MiB), never
// what a hostile child could make of the human's memory.
constexpr std::size_t k_detached_output_limit = 2 * 1024 * 1024;

// `text` in an anonymous memory file, positioned at its start.
support::Result<support::UniqueFd, support::OsError> memory_file(std::string_view text) {
    support::UniqueFd fd(::memfd_create("quarro-vm-input", MFD_CLOEXEC));
    if (!fd) return support::fail(support::last_os_error());
    TRY(support::write_all(fd.get(), text));
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return support::fail(support::last_os_error());
    return fd;
}

// A detached command run to its end: no terminal (a session of its own),
// standard input from the null device or its input, outputs captured and
// bounded, killed at its time limit.
support::Result<CommandOutput, support::OsError> run_detached(const Command& command) {
    using support::StreamMode;
    support::ProcessSpec spec =
        spec_for(command, StreamMode::null, StreamMode::capture, StreamMode::capture);
    spec.new_session = true;
    spec.output_limit = k_detached_output_limit;
    spec.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(command.time_limit);
    support::UniqueFd input;
    if (command.input) {
        TRY_ASSIGN(input, memory_file(*command.input));
        spec.stdin_mode = StreamMode::fd;
        spec.stdin_fd = input.get();
    }
    auto output = support::run_process(spec);
    if (!output) {
        if (output.error().kind == support::ProcessFailure::timed_out)
            return support::fail(support::OsError{ETIMEDOUT});
        return support::fail(output.error().os);
    }
    return CommandOutput{output->status, std::move(output->stdout_bytes),
                         std::move(output->stderr_bytes)};
}

// What a command wrote on standard error, for an error message: trimmed, and
// escaped when the command is detached (its output is someone else's text).
std::string error_text(const Command& command, const std::string& stderr_bytes) {
    const std::string decoded = display(stderr_bytes);
    const std::string_view trimmed = support::trim(decoded);
    if (command.detached) return support::terminal_text(trimmed);
    return std::string(trimmed);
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
    if (!command.detached) return step_outcome(command, run_inherited(command));
    auto output = run_detached(command);
    if (!output)
        return fail_with(fmt::format("{}: {}", render_command(command), output.error().message()));
    if (output->status != 0) {
        const std::string why = error_text(command, output->stderr_bytes);
        return fail_with(fmt::format("{} failed ({}){}{}", render_command(command),
                                     status_text(output->status), why.empty() ? "" : ": ", why));
    }
    return {};
}

support::Result<int, support::OsError> SystemRunner::run_inherited(const Command& command) {
    using support::StreamMode;
    if (command.detached) {
        TRY_ASSIGN(const CommandOutput output, run_detached(command));
        return output.status;
    }
    return spawn_and_wait(
        spec_for(command, StreamMode::inherit, StreamMode::inherit, StreamMode::inherit));
}

support::Result<CommandOutput, support::OsError> SystemRunner::capture_with_status(
    const Command& command) {
    using support::StreamMode;
    if (command.detached) return run_detached(command);
    auto output = support::run_process(
        spec_for(command, StreamMode::null, StreamMode::capture, StreamMode::capture));
    if (!output) return support::fail(output.error().os);
    return CommandOutput{output->status, std::move(output->stdout_bytes),
                         std::move(output->stderr_bytes)};
}

bool SystemRunner::run_quiet(const Command& command) {
    using support::StreamMode;
    if (command.detached) {
        const auto output = run_detached(command);
        return output && output->status == 0;
    }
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
    if (output->status != 0)
        return fail_with(fmt::format("{} failed ({}): {}", render_command(command),
                                     status_text(output->status),
                                     error_text(command, output->stderr_bytes)));
    return display(output->stdout_bytes);
}

}  // namespace vm
