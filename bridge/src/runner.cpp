/*
 * Runs git and gh as child processes with captured output, time limits and a controlled
 * environment. run_git and run_gh fill a CommandSpec with program-specific arguments and
 * environment, and run_command turns it into a support::ProcessSpec. It maps process failures to
 * RunError kinds and decodes output as lossy UTF-8. SystemRunner exposes these through the
 * CommandRunner interface. git_output uses a runner to return trimmed stdout, or an error that
 * includes failure_detail.
 */
#include "bridge/runner.hpp"

#include <fmt/format.h>

#include <chrono>

#include "policy/github.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace bridge {

// For git, timeouts and oversized output are named by the label, so the text reads like "git push
// timed out". Other programs are named by program alone. run_failed falls through to the OS error
// text.
std::string RunError::message() const {
    switch (kind) {
        case RunFailure::git_not_installed:
            return "git is not installed";
        case RunFailure::gh_not_installed:
            return "gh is not installed; install github-cli to open pull requests";
        case RunFailure::timed_out:
            if (program == "git") return fmt::format("git {} timed out", label);
            return fmt::format("{} timed out", program);
        case RunFailure::output_too_large:
            if (program == "git") return fmt::format("git {} printed too much output", label);
            return fmt::format("{} printed too much output", program);
        case RunFailure::run_failed:
            break;
    }
    return fmt::format("could not run {}: {}", program, os.message());
}

// Each entry is passed as "-c" to every git run. Together they turn off hooks, fsmonitor, paging,
// editors, askpass and credential helpers, and refuse the ext and file transports.
const std::vector<std::string>& git_hardening() {
    static const std::vector<std::string> overrides = {
        "core.hooksPath=/dev/null", "core.fsmonitor=false",     "core.sshCommand=ssh",
        "core.pager=cat",           "core.editor=false",        "core.askPass=/bin/true",
        "credential.helper=",       "protocol.ext.allow=never", "protocol.file.allow=never",
    };
    return overrides;
}

// Removed from the environment of both git and gh, so inherited values cannot redirect the
// repository, object store, config or ssh command.
const std::vector<std::string>& scrubbed_variables() {
    static const std::vector<std::string> names = {
        "GIT_DIR",
        "GIT_WORK_TREE",
        "GIT_INDEX_FILE",
        "GIT_COMMON_DIR",
        "GIT_OBJECT_DIRECTORY",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES",
        "GIT_QUARANTINE_PATH",
        "GIT_SSH",
        "GIT_SSH_COMMAND",
        "GIT_CONFIG",
        "GIT_CONFIG_COUNT",
        "GIT_CONFIG_PARAMETERS",
    };
    return names;
}

// Set for git so that prompts are off and askpass programs are /bin/true.
const std::vector<std::pair<std::string, std::string>>& git_variables() {
    static const std::vector<std::pair<std::string, std::string>> vars = {
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_ASKPASS", "/bin/true"},
        {"SSH_ASKPASS", "/bin/true"},
        {"SSH_ASKPASS_REQUIRE", "never"},
    };
    return vars;
}

// Pins gh to policy::GITHUB_HOST and turns off prompts, update notices, paging and colour.
const std::vector<std::pair<std::string, std::string>>& gh_variables() {
    static const std::vector<std::pair<std::string, std::string>> vars = {
        {"GH_HOST", std::string(policy::GITHUB_HOST)},
        {"GH_PROMPT_DISABLED", "1"},
        {"GH_NO_UPDATE_NOTIFIER", "1"},
        {"GH_PAGER", "cat"},
        {"NO_COLOR", "1"},
        {"CLICOLOR", "0"},
        {"GIT_TERMINAL_PROMPT", "0"},
    };
    return vars;
}

// Produces "--no-pager", then one "-c" pair per hardening entry, then "-C directory", then the
// caller's arguments. The program name is added by run_command. With nine overrides and two
// arguments, this reserves 1 + 18 + 2 + 2 = 23 slots.
std::vector<std::string> git_argument_vector(std::string_view directory,
                                             const std::vector<std::string>& arguments) {
    std::vector<std::string> argv;
    argv.reserve(1 + 2 * git_hardening().size() + 2 + arguments.size());
    argv.emplace_back("--no-pager");
    for (const std::string& item : git_hardening()) {
        argv.emplace_back("-c");
        argv.push_back(item);
    }
    argv.emplace_back("-C");
    argv.emplace_back(directory);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// argv[0] is the program name itself. stdout and stderr are always captured under
// k_max_output_bytes, and the time limit is the spec's whole seconds.
support::Result<ProcessOutput, RunError> run_command(const CommandSpec& spec) {
    support::ProcessSpec process;
    process.program = spec.program;
    process.argv.reserve(spec.arguments.size() + 1);
    process.argv.push_back(spec.program);
    process.argv.insert(process.argv.end(), spec.arguments.begin(), spec.arguments.end());
    process.working_directory = spec.working_directory;
    process.unset_environment = spec.unset_environment;
    process.set_environment = spec.set_environment;
    if (spec.input) {
        process.stdin_mode = support::StreamMode::capture;
        process.input = *spec.input;
    } else {
        process.stdin_mode = support::StreamMode::null;
    }
    process.stdout_mode = support::StreamMode::capture;
    process.stderr_mode = support::StreamMode::capture;
    process.time_limit = std::chrono::seconds(spec.time_limit_seconds);
    process.output_limit = k_max_output_bytes;

    auto ran = support::run_process(process);
    // A missing program becomes the spec's not_installed kind and a timeout becomes timed_out.
    // Anything else stays run_failed, keeping the OS error for message().
    if (!ran) {
        const support::ProcessError& error = ran.error();
        RunError failure{RunFailure::run_failed, spec.program, spec.label, error.os};
        if (error.kind == support::ProcessFailure::not_found) failure.kind = spec.not_installed;
        if (error.kind == support::ProcessFailure::timed_out) failure.kind = RunFailure::timed_out;
        return support::fail(std::move(failure));
    }
    // Truncation of either stream discards the whole result as output_too_large, even when the
    // process exited with status 0.
    if (ran->stdout_truncated || ran->stderr_truncated)
        return support::fail(RunError{RunFailure::output_too_large, spec.program, spec.label, {}});
    return ProcessOutput{support::decode_utf8_lossy(ran->stdout_bytes),
                         support::decode_utf8_lossy(ran->stderr_bytes), ran->status};
}

// The label is the first argument that does not start with "--git-dir=". For example,
// {"--git-dir=/r", "push", "origin"} gives "push".
support::Result<ProcessOutput, RunError> run_git(std::string_view directory,
                                                 const std::vector<std::string>& arguments,
                                                 int time_limit_seconds,
                                                 std::optional<std::string> input) {
    CommandSpec spec;
    spec.program = "git";
    spec.arguments = git_argument_vector(directory, arguments);
    spec.unset_environment = scrubbed_variables();
    spec.set_environment = git_variables();
    spec.input = std::move(input);
    spec.time_limit_seconds = time_limit_seconds;
    spec.not_installed = RunFailure::git_not_installed;
    for (const std::string& argument : arguments) {
        if (argument.rfind("--git-dir=", 0) == 0) continue;
        spec.label = argument;
        break;
    }
    return run_command(spec);
}

// An empty directory leaves the working directory unset; gh is given no extra arguments.
support::Result<ProcessOutput, RunError> run_gh(const std::vector<std::string>& arguments,
                                                int time_limit_seconds,
                                                std::optional<std::string> input,
                                                std::string directory) {
    CommandSpec spec;
    spec.program = "gh";
    if (!directory.empty()) spec.working_directory = std::move(directory);
    spec.arguments = arguments;
    spec.unset_environment = scrubbed_variables();
    spec.set_environment = gh_variables();
    spec.input = std::move(input);
    spec.time_limit_seconds = time_limit_seconds;
    spec.not_installed = RunFailure::gh_not_installed;
    return run_command(spec);
}

// Prefers stderr and falls back to stdout only when stderr is empty. It returns the last non-blank
// line, trimmed, with a "\r" before "\n" dropped, so "a\nfatal: x\r\n\n" gives "fatal: x".
std::string failure_detail(const ProcessOutput& output) {
    const std::string& examined =
        output.stderr_text.empty() ? output.stdout_text : output.stderr_text;
    if (!support::trim(examined).empty()) {
        std::string_view rest = examined;
        std::string_view last;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (!support::trim(line).empty()) last = line;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return std::string(support::trim(last));
    }
    const int status = output.status;
    // Decodes a wait status when there is no text. Status 256 gives "exit 1", a low byte of 0x7f
    // gives "exit -1", and status 9 gives "exit -9".
    if ((status & 0x7f) == 0) return fmt::format("exit {}", (status >> 8) & 0xff);
    if ((status & 0x7f) == 0x7f) return "exit -1";
    return fmt::format("exit -{}", status & 0x7f);
}

// Both methods forward to the free functions; gh passes gh_directory as the working directory.
support::Result<ProcessOutput, RunError> SystemRunner::git(
    std::string_view directory, const std::vector<std::string>& arguments, int time_limit_seconds,
    std::optional<std::string> input) {
    return run_git(directory, arguments, time_limit_seconds, std::move(input));
}

support::Result<ProcessOutput, RunError> SystemRunner::gh(const std::vector<std::string>& arguments,
                                                          int time_limit_seconds,
                                                          std::optional<std::string> input) {
    return run_gh(arguments, time_limit_seconds, std::move(input), gh_directory);
}

// Convenience overload that runs through a fresh SystemRunner.
support::Result<std::string, support::Error> git_output(std::string_view directory,
                                                        const std::vector<std::string>& arguments) {
    SystemRunner runner;
    return git_output(runner, directory, arguments);
}

// Uses the k_limit_git_read time limit with no input. A non-zero status becomes "git <first
// argument> failed: <detail>", naming the first argument as given, even if it is a "--git-dir="
// option.
support::Result<std::string, support::Error> git_output(CommandRunner& runner,
                                                        std::string_view directory,
                                                        const std::vector<std::string>& arguments) {
    auto ran = runner.git(directory, arguments, k_limit_git_read, std::nullopt);
    if (!ran) return support::fail_message(ran.error().message());
    if (ran->status != 0)
        return support::fail_message(
            fmt::format("git {} failed: {}", arguments.empty() ? std::string() : arguments.front(),
                        failure_detail(*ran)));
    return std::string(support::trim(ran->stdout_text));
}

}  // namespace bridge
