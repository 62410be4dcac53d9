// The seam through which `quarro-vm` starts programs. One child at a time,
// never a shell. SystemRunner runs everything; RecordingRunner prints the
// steps that would change the machine and hands the reading commands to
// another runner; tests supply their own runner. Which one a subcommand gets
// is decided once, with its host (host.hpp), so no step asks "is this a dry
// run?" before running a command.
#pragma once

#include <string>

#include "support/os_error.hpp"
#include "support/result.hpp"
#include "vm/command.hpp"
#include "vm/console.hpp"
#include "vm/error.hpp"

namespace vm {

// What a captured child left behind.
struct CommandOutput {
    int status = 0;  // raw wait status
    std::string stdout_bytes;
    std::string stderr_bytes;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // A step that changes the machine, streams inherited. Errors:
    // "<rendered>: <system error>" when it cannot start, "<rendered> failed
    // (<status>)" when it exits non-zero or is killed.
    virtual VmResult<void> run_step_command(const Command& command) = 0;

    // Streams inherited; the raw wait status, or why it could not start.
    virtual support::Result<int, support::OsError> run_inherited(const Command& command) = 0;

    // Standard input from /dev/null, both outputs captured; fails only when the
    // program cannot be started.
    virtual support::Result<CommandOutput, support::OsError> capture_with_status(
        const Command& command) = 0;

    // Outputs to /dev/null, input inherited; true when it started and exited 0.
    virtual bool run_quiet(const Command& command) = 0;
};

class SystemRunner final : public CommandRunner {
public:
    VmResult<void> run_step_command(const Command& command) override;
    support::Result<int, support::OsError> run_inherited(const Command& command) override;
    support::Result<CommandOutput, support::OsError> capture_with_status(
        const Command& command) override;
    bool run_quiet(const Command& command) override;
};

// Prints each step as "quarro vm:     + <rendered>" on standard output instead
// of running it and succeeds; the reading commands go to `reader` (the real
// runner in `quarro-vm`).
class RecordingRunner final : public CommandRunner {
public:
    RecordingRunner(Console& console, CommandRunner& reader) : console_(console), reader_(reader) {}
    VmResult<void> run_step_command(const Command& command) override;
    support::Result<int, support::OsError> run_inherited(const Command& command) override {
        return reader_.run_inherited(command);
    }
    support::Result<CommandOutput, support::OsError> capture_with_status(
        const Command& command) override {
        return reader_.capture_with_status(command);
    }
    bool run_quiet(const Command& command) override { return reader_.run_quiet(command); }

private:
    Console& console_;
    CommandRunner& reader_;
};

// "exit status: 1", "signal: 9 (SIGKILL)", with " (core dumped)" when a core
// was written.
std::string status_text(int wait_status);

// The step error for a finished run_inherited, as run_step_command reports it.
VmResult<void> step_outcome(const Command& command,
                            const support::Result<int, support::OsError>& outcome);

// Runs and captures; standard output (lossily decoded, untrimmed) on exit 0.
// Errors: "<rendered>: <system error>", or "<rendered> failed (<status>):
// <standard error, decoded and trimmed>".
VmResult<std::string> capture_command(CommandRunner& runner, const Command& command);

}  // namespace vm
