// Runs git and gh as the human, so that nothing planted in the repository or
// in the environment changes what they do: a fixed argument vector, hooks and
// stored-credential programs switched off, prompts disabled, a time limit per
// command and the output captured for inspection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace bridge {

// A command that ran to its end. Output is text: the child's bytes with
// invalid UTF-8 replaced by U+FFFD.
struct ProcessOutput {
    std::string stdout_text;
    std::string stderr_text;
    int status = 0;  // raw wait status; 0 is exit code 0
};

enum class RunFailure {
    git_not_installed,
    gh_not_installed,
    timed_out,
    run_failed,
    output_too_large,
};

// A command that did not run to its end.
struct RunError {
    RunFailure kind = RunFailure::run_failed;
    std::string program;  // "git" or "gh"
    std::string label;    // git's sub-command, for a time-out
    support::OsError os;  // the cause of run_failed

    std::string message() const;
};

// The output kept of each stream of a command. git prints what the repository
// holds (its configuration is the agent's to write), so the bridge's memory is
// bounded here; the commands it runs print a few lines.
inline constexpr std::size_t k_max_output_bytes = 16 * 1024 * 1024;

// Time limits of the commands the open_pr procedure runs, in seconds.
inline constexpr int k_limit_check_ref_format = 10;
inline constexpr int k_limit_gh_auth_status = 30;
inline constexpr int k_limit_gh_pr_list = 60;
inline constexpr int k_limit_git_read = 120;
inline constexpr int k_limit_git_ls_remote = 120;
inline constexpr int k_limit_gh_pr_create = 120;
inline constexpr int k_limit_git_push = 300;

// The "-c" overrides placed before every git command, in order.
const std::vector<std::string>& git_hardening();

// Removed from the environment of every git and gh child.
const std::vector<std::string>& scrubbed_variables();

// Set for git children, and for gh children.
const std::vector<std::pair<std::string, std::string>>& git_variables();
const std::vector<std::pair<std::string, std::string>>& gh_variables();

// The complete argument vector (argv[0] excluded) run_git uses.
std::vector<std::string> git_argument_vector(std::string_view directory,
                                             const std::vector<std::string>& arguments);

// What run_command needs besides the argument vector.
struct CommandSpec {
    std::string program;                 // found through PATH
    std::vector<std::string> arguments;  // argv[0] excluded
    std::vector<std::string> unset_environment;
    std::vector<std::pair<std::string, std::string>> set_environment;
    std::optional<std::string> working_directory;
    std::optional<std::string> input;  // absent: standard input is the null device
    int time_limit_seconds = 120;
    RunFailure not_installed = RunFailure::run_failed;
    std::string label;  // first argument after the fixed options, for time-outs
};

// The common engine of run_git and run_gh.
support::Result<ProcessOutput, RunError> run_command(const CommandSpec& spec);

// git --no-pager <hardening> -C <directory> <arguments>.
support::Result<ProcessOutput, RunError> run_git(std::string_view directory,
                                                 const std::vector<std::string>& arguments,
                                                 int time_limit_seconds,
                                                 std::optional<std::string> input = std::nullopt);

// gh <arguments>, in `directory` (the bridge's own, which holds no repository
// of the agent's) or, when empty, the bridge's working directory.
support::Result<ProcessOutput, RunError> run_gh(const std::vector<std::string>& arguments,
                                                int time_limit_seconds,
                                                std::optional<std::string> input = std::nullopt,
                                                std::string directory = {});

// The seam between the open_pr procedure and the outside programs: the real
// runner starts git and gh, a test runner records and answers.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual support::Result<ProcessOutput, RunError> git(std::string_view directory,
                                                         const std::vector<std::string>& arguments,
                                                         int time_limit_seconds,
                                                         std::optional<std::string> input) = 0;
    virtual support::Result<ProcessOutput, RunError> gh(const std::vector<std::string>& arguments,
                                                        int time_limit_seconds,
                                                        std::optional<std::string> input) = 0;
};

// run_git and run_gh.
class SystemRunner final : public CommandRunner {
public:
    std::string gh_directory;  // gh's working directory

    support::Result<ProcessOutput, RunError> git(std::string_view directory,
                                                 const std::vector<std::string>& arguments,
                                                 int time_limit_seconds,
                                                 std::optional<std::string> input) override;
    support::Result<ProcessOutput, RunError> gh(const std::vector<std::string>& arguments,
                                                int time_limit_seconds,
                                                std::optional<std::string> input) override;
};

// One line that says why a command failed: the last non-blank line of its
// standard error (or, when that is empty, of its standard output), trimmed;
// otherwise its exit status ("exit 128", "exit -9").
std::string failure_detail(const ProcessOutput& output);

// run_git with the read limit and no input; the trimmed standard output, or the
// failure message ("git <first argument> failed: <detail>", or the RunError's).
support::Result<std::string, support::Error> git_output(std::string_view directory,
                                                        const std::vector<std::string>& arguments);
support::Result<std::string, support::Error> git_output(CommandRunner& runner,
                                                        std::string_view directory,
                                                        const std::vector<std::string>& arguments);

}  // namespace bridge
