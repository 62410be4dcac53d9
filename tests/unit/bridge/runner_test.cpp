/*
 * Tests the bridge's process runner: how failure_detail summarizes a failed run, the RunError
 * messages, the fixed git argument vector and the environment given to git and gh. run_git, run_gh
 * and git_output are run against sh scripts placed first on PATH so each test can observe
 * arguments, environment, input, output and timing. ScopedEnv changes one process environment
 * variable and restores it in its destructor, so tests change the environment in sequence.
 * run_checked drives the real git to build repositories, and RunGit tests then check that hooks
 * and repository configuration cannot run programs or redirect the repository.
 */
#include "bridge/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness/temp_dir.hpp"
#include "support/process.hpp"

namespace {

using bridge::failure_detail;
using bridge::ProcessOutput;
using bridge::RunError;
using bridge::RunFailure;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv because the pointer from getenv may not survive
        // the change; an empty old_ means the variable was unset and is later removed.
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Not copyable, so the restore in the destructor happens exactly once.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Stores the caller's pointer, which must outlive this object; the tests pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A stand-in program `name` in `dir` running the given sh script body.
void write_script(const harness::TempDir& dir, const std::string& name, const std::string& body) {
    dir.make_dir("bin");
    // Mode 0755 makes the script executable, so a PATH lookup by name finds and runs it.
    dir.write_file("bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

// Builds fixtures with the real git, removing the same variables the bridge scrubs so a ScopedEnv
// value set earlier in a test cannot redirect set-up commands.
void run_checked(std::vector<std::string> argv, const std::string& cwd = "") {
    support::ProcessSpec spec;
    // The program is read before argv is moved into the spec.
    spec.program = argv.front();
    spec.argv = std::move(argv);
    if (!cwd.empty()) spec.working_directory = cwd;
    spec.unset_environment = bridge::scrubbed_variables();
    const auto out = support::run_process(spec);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->status, 0) << out->stderr_bytes;
}

// Status values are raw wait statuses: 128 << 8 is exit 128, a bare signal number is reported as
// its negative, and a stopped status as -1. The detail is the last non-blank line of standard
// error, trimmed on both sides including Unicode spaces, with CRLF counted as a break. Standard
// output is used only when standard error is empty, and the status when both yield nothing.
TEST(BridgeFailureDetail, LastNonBlankLineOrTheStatus) {
    struct Case {
        std::string out, err;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {"", "warning: x\nfatal: bad revision\n\n", 128 << 8, "fatal: bad revision"},
        {"", "  fatal: crlf  \r\n \r\n", 1 << 8, "fatal: crlf"},
        {"useful\n", "", 1 << 8, "useful"},
        {"", "", 128 << 8, "exit 128"},
        {"", "", 0, "exit 0"},
        {"", "", SIGKILL, "exit -9"},
        {"", "", 0x7f | (SIGSTOP << 8), "exit -1"},
        // Blank but non-empty standard error hides useful standard output.
        {"useful\n", " \n\t\n", 2 << 8, "exit 2"},
        {"", "\xe2\x80\x83last\xe2\x80\x83", 1 << 8, "last"},  // em spaces trimmed
        {"", "one\rtwo", 1 << 8, "one\rtwo"},                  // a lone CR is no line break
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure_detail(ProcessOutput{c.out, c.err, c.status}), c.detail) << c.err;
}

// Timeouts name the subcommand only when one is given, and run_failed appends the system error
// text and its number, 13 for EACCES.
TEST(BridgeRunError, Messages) {
    EXPECT_EQ((RunError{RunFailure::git_not_installed, "git", "push", {}}).message(),
              "git is not installed");
    EXPECT_EQ((RunError{RunFailure::gh_not_installed, "gh", "", {}}).message(),
              "gh is not installed; install github-cli to open pull requests");
    EXPECT_EQ((RunError{RunFailure::timed_out, "git", "push", {}}).message(), "git push timed out");
    EXPECT_EQ((RunError{RunFailure::timed_out, "gh", "", {}}).message(), "gh timed out");
    EXPECT_EQ((RunError{RunFailure::run_failed, "git", "", support::OsError{EACCES}}).message(),
              "could not run git: Permission denied (os error 13)");
}

// The -c overrides disable hooks, fsmonitor, pager, editor, prompting and credential helpers and
// forbid the ext and file protocols; -C and the caller's arguments follow, and a path with a space
// stays one element because no shell parses it.
TEST(BridgeRunGit, ArgumentVectorIsFixed) {
    const std::vector<std::string> expected = {"--no-pager",
                                               "-c",
                                               "core.hooksPath=/dev/null",
                                               "-c",
                                               "core.fsmonitor=false",
                                               "-c",
                                               "core.sshCommand=ssh",
                                               "-c",
                                               "core.pager=cat",
                                               "-c",
                                               "core.editor=false",
                                               "-c",
                                               "core.askPass=/bin/true",
                                               "-c",
                                               "credential.helper=",
                                               "-c",
                                               "protocol.ext.allow=never",
                                               "-c",
                                               "protocol.file.allow=never",
                                               "-C",
                                               "/repo dir",
                                               "push",
                                               "--porcelain"};
    EXPECT_EQ(bridge::git_argument_vector("/repo dir", {"push", "--porcelain"}), expected);
}

TEST(BridgeRunGit, EnvironmentIsScrubbedAndSet) {
    harness::TempDir dir;
    // Both scripts just run env, so their standard output shows exactly the environment the runner
    // passed.
    write_script(dir, "git", "env");
    write_script(dir, "gh", "env");
    ScopedEnv path("PATH", dir.at("bin") + ":/usr/bin:/bin");
    // Planted variables that would change ssh or configuration must be removed, while the
    // unrelated BRIDGE_TEST_KEPT must pass through to both programs.
    ScopedEnv planted("GIT_SSH_COMMAND", "touch /tmp/pwned");
    ScopedEnv config("GIT_CONFIG_PARAMETERS", "'core.hooksPath'='/x'");
    ScopedEnv kept("BRIDGE_TEST_KEPT", "yes");
    ScopedEnv pager("GH_PAGER", "less");

    const auto git = bridge::run_git("/", {"status"}, 5);
    ASSERT_TRUE(git.ok());
    for (const char* line :
         {"GIT_TERMINAL_PROMPT=0\n", "GIT_ASKPASS=/bin/true\n", "SSH_ASKPASS=/bin/true\n",
          "SSH_ASKPASS_REQUIRE=never\n", "BRIDGE_TEST_KEPT=yes\n"})
        EXPECT_NE(git->stdout_text.find(line), std::string::npos) << line;
    EXPECT_EQ(git->stdout_text.find("GIT_SSH_COMMAND"), std::string::npos);
    EXPECT_EQ(git->stdout_text.find("GIT_CONFIG_PARAMETERS"), std::string::npos);
    // The gh-only variables are not given to git.
    EXPECT_EQ(git->stdout_text.find("GH_HOST"), std::string::npos);

    const auto gh = bridge::run_gh({"auth"}, 5);
    ASSERT_TRUE(gh.ok());
    for (const char* line : {"GH_HOST=github.com\n", "GH_PROMPT_DISABLED=1\n",
                             "GH_NO_UPDATE_NOTIFIER=1\n", "GH_PAGER=cat\n", "NO_COLOR=1\n",
                             "CLICOLOR=0\n", "GIT_TERMINAL_PROMPT=0\n", "BRIDGE_TEST_KEPT=yes\n"})
        EXPECT_NE(gh->stdout_text.find(line), std::string::npos) << line;
    EXPECT_EQ(gh->stdout_text.find("GIT_SSH_COMMAND"), std::string::npos);
    // gh gets its own set: the inherited GH_PAGER is replaced by cat and git's askpass variable is
    // absent.
    EXPECT_EQ(gh->stdout_text.find("GH_PAGER=less"), std::string::npos);
    EXPECT_EQ(gh->stdout_text.find("GIT_ASKPASS"), std::string::npos);
}

// GIT_DIR and GIT_WORK_TREE point at a second repository on another branch, so any redirection
// would show up as the wrong top level or refs/heads/other.
TEST(BridgeRunGit, GitDirInTheEnvironmentDoesNotRedirect) {
    harness::TempDir dir;
    const std::string mine = dir.make_dir("mine");
    const std::string other = dir.make_dir("other");
    run_checked({"git", "init", "-q", "-b", "main", mine});
    run_checked({"git", "init", "-q", "-b", "other", other});
    ScopedEnv git_dir("GIT_DIR", other + "/.git");
    ScopedEnv work_tree("GIT_WORK_TREE", other);
    const auto top = bridge::git_output(mine, {"rev-parse", "--show-toplevel"});
    ASSERT_TRUE(top.ok()) << top.error().message;
    EXPECT_EQ(*top, mine);
    const auto head = bridge::git_output(mine, {"symbolic-ref", "HEAD"});
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(*head, "refs/heads/main");
}

// Repository configuration points fsmonitor and the pager at a script that creates the marker, and
// hooksPath at a directory holding a post-checkout hook that does the same; the marker must still
// be absent afterwards.
TEST(BridgeRunGit, RepositoryConfigurationRunsNothing) {
    harness::TempDir dir;
    const std::string repo = dir.make_dir("repo");
    const std::string marker = dir.at("marker");
    run_checked({"git", "init", "-q", "-b", "main", repo});
    dir.write_file("repo/f", "x");
    run_checked({"git", "-C", repo, "add", "f"});
    run_checked({"git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q",
                 "-m", "c"});
    dir.write_file("hook.sh", "#!/bin/sh\ntouch " + marker + "\n", 0755);
    run_checked({"git", "-C", repo, "config", "core.fsmonitor", dir.at("hook.sh")});
    run_checked({"git", "-C", repo, "config", "core.pager", dir.at("hook.sh")});
    run_checked({"git", "-C", repo, "config", "core.hooksPath", dir.path()});
    dir.write_file("post-checkout", "#!/bin/sh\ntouch " + marker + "\n", 0755);
    // The set-up itself is a real repository that would run them.
    struct stat before;
    // The marker is absent before the runs, so its absence afterwards shows nothing ran.
    ASSERT_NE(::stat(marker.c_str(), &before), 0);

    // status consults the fsmonitor; log would start the pager; checkout runs
    // the post-checkout hook.
    ASSERT_TRUE(bridge::run_git(repo, {"status"}, 10).ok());
    ASSERT_TRUE(bridge::run_git(repo, {"log", "-1"}, 10).ok());
    const auto checkout = bridge::run_git(repo, {"checkout", "-q", "-b", "feat/x"}, 10);
    ASSERT_TRUE(checkout.ok());
    // A zero status confirms the checkout happened, so a post-checkout hook would have fired had
    // it been allowed.
    EXPECT_EQ(checkout->status, 0) << checkout->stderr_text;
    struct stat st;
    EXPECT_NE(::stat(marker.c_str(), &st), 0) << "a repository-configured program ran";
}

TEST(BridgeRunGit, FailureMessages) {
    harness::TempDir dir;
    const auto missing = bridge::git_output(dir.path(), {"rev-parse", "--show-toplevel"});
    ASSERT_FALSE(missing.ok());
    // A failing git_output reports "git <first argument> failed: " followed by the failure detail.
    EXPECT_EQ(missing.error().message.rfind("git rev-parse failed: fatal: not a git repository", 0),
              0u)
        << missing.error().message;

    write_script(dir, "git", "printf 'out\\n  padded  \\n'");
    // PATH holds only bin, which still works because the shebang names /bin/sh by absolute path.
    ScopedEnv path("PATH", dir.at("bin"));
    const auto trimmed = bridge::git_output("/", {"x"});
    ASSERT_TRUE(trimmed.ok());
    // Only trailing whitespace is trimmed; inner line breaks and leading spaces on later lines are
    // kept.
    EXPECT_EQ(*trimmed, "out\n  padded");
}

TEST(BridgeRunGit, MissingProgramsAreReportedByName) {
    harness::TempDir dir;
    // PATH names an empty directory, so neither program is found; git_output reports through a
    // message field rather than a method.
    ScopedEnv path("PATH", dir.path());
    const auto git = bridge::run_git("/", {"status"}, 5);
    ASSERT_FALSE(git.ok());
    EXPECT_EQ(git.error().message(), "git is not installed");
    const auto gh = bridge::run_gh({"auth", "status"}, 5);
    ASSERT_FALSE(gh.ok());
    EXPECT_EQ(gh.error().message(),
              "gh is not installed; install github-cli to open pull requests");
    const auto output = bridge::git_output("/", {"rev-parse"});
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().message, "git is not installed");
}

TEST(BridgeRunGit, TimeLimitsKillTheChild) {
    harness::TempDir dir;
    // exec makes sleep the process the runner starts, so killing it on timeout also closes the
    // output pipes.
    write_script(dir, "git", "exec sleep 30");
    write_script(dir, "gh", "exec sleep 30");
    ScopedEnv path("PATH", dir.at("bin") + ":/usr/bin:/bin");
    const auto git = bridge::run_git("/", {"push", "origin"}, 1);
    ASSERT_FALSE(git.ok());
    // With a one-second limit both time out; the git message names the first argument, the gh
    // message names no subcommand.
    EXPECT_EQ(git.error().message(), "git push timed out");
    const auto gh = bridge::run_gh({"pr", "list"}, 1);
    ASSERT_FALSE(gh.ok());
    EXPECT_EQ(gh.error().message(), "gh timed out");
}

TEST(BridgeRunGit, OutputIsDecodedAndStatusKept) {
    harness::TempDir dir;
    // The script writes an invalid byte, then kills itself with SIGKILL, so output written before
    // the kill must still be returned.
    write_script(dir, "gh", "printf 'a\\377b'; printf 'e' >&2; kill -9 $$");
    ScopedEnv path("PATH", dir.at("bin") + ":/usr/bin:/bin");
    const auto gh = bridge::run_gh({}, 5);
    ASSERT_TRUE(gh.ok());
    EXPECT_EQ(gh->stdout_text,
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(gh->stderr_text, "e");
    EXPECT_EQ(failure_detail(*gh), "e");
    // The status stays a raw wait status whose low seven bits hold the signal.
    EXPECT_EQ(gh->status & 0x7f, SIGKILL);
}

TEST(BridgeRunGh, LargeInputIsDeliveredWhileWaiting) {
    harness::TempDir dir;
    write_script(dir, "gh", "cat > \"$1\"");
    ScopedEnv path("PATH", dir.at("bin") + ":/usr/bin:/bin");
    // Slightly over 1 MiB, more than a pipe buffer holds, so input must be fed while the child
    // runs, or both sides would block.
    std::string body(1 << 20, 'b');
    body += "end";
    const auto gh = bridge::run_gh({dir.at("received")}, 10, body);
    ASSERT_TRUE(gh.ok());
    EXPECT_EQ(gh->status, 0);
    EXPECT_EQ(dir.read_file("received"), body);

    // Standard input is the null device without input.
    const auto none = bridge::run_gh({dir.at("empty")}, 10);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(dir.read_file("empty"), "");
}

TEST(BridgeRunGit, OutputBeyondTheLimitIsAFailure) {
    harness::TempDir dir;
    // git prints one byte more than k_max_output_bytes, which fails; gh writes exactly the limit
    // to standard error, which is kept, so the limit also covers standard error.
    write_script(dir, "git", "head -c 16777217 /dev/zero");
    write_script(dir, "gh", "head -c 16777216 /dev/zero >&2; exit 1");
    ScopedEnv path("PATH", dir.at("bin") + ":/usr/bin:/bin");
    const auto git = bridge::run_git("/", {"config", "--get-regexp"}, 30);
    ASSERT_FALSE(git.ok());
    EXPECT_EQ(git.error().message(), "git config printed too much output");
    const auto gh = bridge::run_gh({}, 30);  // exactly the limit is kept whole
    ASSERT_TRUE(gh.ok());
    EXPECT_EQ(gh->stderr_text.size(), bridge::k_max_output_bytes);
    EXPECT_EQ((RunError{RunFailure::output_too_large, "gh", "", {}}).message(),
              "gh printed too much output");
}

// The child exits without reading a 1 MiB input; the failed write is not reported, and the exit
// status 3 comes back as a normal result.
TEST(BridgeRunGh, ChildThatIgnoresItsInputIsNoError) {
    harness::TempDir dir;
    write_script(dir, "gh", "exit 3");
    ScopedEnv path("PATH", dir.at("bin") + ":/usr/bin:/bin");
    const auto gh = bridge::run_gh({}, 10, std::string(1 << 20, 'x'));
    ASSERT_TRUE(gh.ok());
    EXPECT_EQ(failure_detail(*gh), "exit 3");
}

}  // namespace
