/*
 * Runs real child programs through run_process and exec_process to check how a ProcessSpec is
 * carried out. Arguments must reach the program without a shell, and the environment and working
 * directory must be edited as asked. Standard input comes from spec.input or the null device, and
 * both output streams are collected, with an optional byte limit. A time limit must end in a
 * killed and reaped child. Failures come back as a ProcessError whose kind separates not_found
 * from other failures, and some tests change the process-wide environment, signal state or
 * descriptor flags around the call.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;
using support::ProcessFailure;
using support::ProcessSpec;
using support::run_process;
using support::StreamMode;

// argv[0] doubles as the program to run, so argv must not be empty; nothing goes through a shell.
ProcessSpec shell_free(std::vector<std::string> argv) {
    ProcessSpec spec;
    spec.program = argv.front();
    spec.argv = std::move(argv);
    return spec;
}

TEST(RunProcess, ArgumentsReachTheChildUninterpreted) {
    // printf repeats the "%s|" format for each remaining argument, so each argument shows up
    // between bars exactly as written: no word splitting, variable expansion, globbing or command
    // separation.
    auto spec = shell_free({"printf", "%s|", "a b", "$HOME", "*", "; rm -rf /"});
    const auto out = run_process(spec);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->stdout_bytes, "a b|$HOME|*|; rm -rf /|");
    EXPECT_TRUE(out->success());
}

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
    auto spec = shell_free({"sh", "-c", "echo out; echo err >&2; exit 7"});
    const auto out = run_process(spec);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->stdout_bytes, "out\n");
    EXPECT_EQ(out->stderr_bytes, "err\n");
    EXPECT_TRUE(out->exited());
    EXPECT_EQ(out->exit_code(), 7);
}

// The variables are set in the test process, so the child would inherit them unchanged unless the
// spec's edits take effect.
TEST(RunProcess, EnvironmentEditsApply) {
    ::setenv("SUPPORT_TEST_REMOVED", "gone", 1);
    ::setenv("SUPPORT_TEST_REPLACED", "old", 1);
    auto spec = shell_free({"env"});
    spec.unset_environment = {"SUPPORT_TEST_REMOVED"};
    spec.set_environment = {{"SUPPORT_TEST_REPLACED", "new"}, {"SUPPORT_TEST_ADDED", "1"}};
    const auto out = run_process(spec);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->stdout_bytes.find("SUPPORT_TEST_REMOVED"), std::string::npos);
    EXPECT_NE(out->stdout_bytes.find("SUPPORT_TEST_REPLACED=new\n"), std::string::npos);
    EXPECT_EQ(out->stdout_bytes.find("SUPPORT_TEST_REPLACED=old"), std::string::npos);
    EXPECT_NE(out->stdout_bytes.find("SUPPORT_TEST_ADDED=1\n"), std::string::npos);

    // With clear_environment nothing inherited is kept, so the only line env prints is the one set
    // explicitly.
    spec.clear_environment = true;
    spec.set_environment = {{"ONLY", "this"}};
    spec.program = "/usr/bin/env";
    const auto bare = run_process(spec);
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->stdout_bytes, "ONLY=this\n");
}

// 1 << 20 is 1048576 bytes, more than a pipe holds at once, so the input has to be written while
// the child runs. wc prints its count only after end of input, so the exact number shows that
// every byte arrived and that the pipe was closed.
TEST(RunProcess, InputLargerThanThePipeBufferIsDeliveredWhole) {
    auto spec = shell_free({"wc", "-c"});
    spec.stdin_mode = StreamMode::capture;
    spec.input.assign(1 << 20, 'x');
    const auto out = run_process(spec);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->stdout_bytes, "1048576\n");
}

// true exits without reading, so writing the 4 MiB input runs into a pipe with no reader; that
// must not become an error or end the test process.
TEST(RunProcess, ChildThatIgnoresItsInputIsNoError) {
    auto spec = shell_free({"true"});
    spec.stdin_mode = StreamMode::capture;
    spec.input.assign(4 << 20, 'x');
    const auto out = run_process(spec);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->success());
}

// If the child inherited the test's standard input, cat could wait on it; the empty output shows
// that cat read end of file at once.
TEST(RunProcess, StdinIsTheNullDeviceByDefault) {
    const auto out = run_process(shell_free({"cat"}));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->stdout_bytes, "");
}

// The 200 ms limit is far below the 30 s sleep, and finishing in under 10 s shows that the child
// was killed rather than waited out.
TEST(RunProcess, TimeLimitKillsAndReaps) {
    auto spec = shell_free({"sleep", "30"});
    spec.time_limit = 200ms;
    const auto start = std::chrono::steady_clock::now();
    const auto out = run_process(spec);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, ProcessFailure::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Reaped: no child of ours is left.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means the caller has no children at all, as opposed to a 0 return, which would mean a
    // child still exists that has not changed state.
    EXPECT_EQ(errno, ECHILD);
}

// A bare name searched on PATH and an absolute path that does not exist both report not_found.
TEST(RunProcess, MissingProgramIsNotFound) {
    const auto out = run_process(shell_free({"quarro-surely-missing-program"}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, ProcessFailure::not_found);
    const auto abs = run_process(shell_free({"/nonexistent/bin/tool"}));
    ASSERT_FALSE(abs.ok());
    EXPECT_EQ(abs.error().kind, ProcessFailure::not_found);
}

// This failure also carries ENOENT, yet its kind must be failed, so a missing directory is not
// mistaken for a missing program.
TEST(RunProcess, MissingWorkingDirectoryIsNotAMissingProgram) {
    auto spec = shell_free({"true"});
    spec.working_directory = "/nonexistent-directory";
    const auto out = run_process(spec);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, ProcessFailure::failed);
    EXPECT_EQ(out.error().os.message(), "No such file or directory (os error 2)");
}

TEST(RunProcess, WorkingDirectoryApplies) {
    auto spec = shell_free({"pwd"});
    spec.working_directory = "/usr";
    const auto out = run_process(spec);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->stdout_bytes, "/usr\n");
}

// The mask of a "SigBlk:" or "SigIgn:" line of /proc/self/status text.
unsigned long long status_mask(const std::string& status, const std::string& field) {
    // The field is looked up with its colon and tab. A missing field yields all bits set, so the
    // checks that use it fail instead of passing by default.
    const auto at = status.find(field + ":\t");
    if (at == std::string::npos) return ~0ULL;
    // Skips the field name, the colon and the tab, then reads up to 16 hex digits of the mask.
    return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

// Every descriptor from 3 to 1023 is marked close-on-exec, SIGPIPE is ignored and SIGTERM is
// blocked in the test process. Any extra descriptor, ignored SIGPIPE or blocked SIGTERM seen in
// the child must therefore have been left there by run_process.
TEST(RunProcess, ChildSeesOnlyItsStdioAndDefaultSignals) {
    // Whatever the test runner left inheritable is not the runner's doing.
    for (int fd = 3; fd < 1024; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    auto spec =
        shell_free({"sh", "-c", "ls /proc/self/fd | tr '\\n' ' '; echo; cat /proc/self/status"});
    // Capturing stdin makes run_process open an input pipe as well, so a leaked end of that pipe
    // would show in the list.
    spec.stdin_mode = StreamMode::capture;
    spec.input = "unused";
    const auto out = run_process(spec);
    // The mask and the SIGPIPE disposition are restored before any assertion, because a failing
    // ASSERT returns early and would otherwise leave them changed for later tests.
    sigprocmask(SIG_UNBLOCK, &block, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(out.ok());
    // 0, 1, 2 and the directory ls itself opened: none of the runner's pipe ends.
    EXPECT_EQ(out->stdout_bytes.substr(0, 9), "0 1 2 3 \n") << out->stdout_bytes;
    // Signal number n is bit n - 1 of the hex masks in /proc/self/status.
    const unsigned long long sigpipe_bit = 1ULL << (SIGPIPE - 1);
    const unsigned long long sigterm_bit = 1ULL << (SIGTERM - 1);
    EXPECT_EQ(status_mask(out->stdout_bytes, "SigIgn") & sigpipe_bit, 0u);
    EXPECT_EQ(status_mask(out->stdout_bytes, "SigBlk") & sigterm_bit, 0u);
}

// The argument is a raw wait status. The exit code sits in bits 8 to 15, so 3 << 8 means exit 3. A
// nonzero value in the low seven bits names the signal, and 0x80 adds the core-dump flag.
TEST(DescribeWaitStatus, ExitAndSignalTexts) {
    EXPECT_EQ(support::describe_wait_status(0), "exit status: 0");
    EXPECT_EQ(support::describe_wait_status(3 << 8), "exit status: 3");
    EXPECT_EQ(support::describe_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(support::describe_wait_status(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

// The text is the system's message followed by the errno number in parentheses.
TEST(OsError, TextCarriesTheNumber) {
    EXPECT_EQ(support::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(support::os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace

namespace {

// The child writes 300000 bytes to stdout, but only the first 1000 are kept. The rest are read and
// dropped, so the child never blocks and still exits 0. Each stream has its own truncation flag,
// and the short stderr stays whole.
TEST(RunProcess, OutputLimitKeepsTheStartAndMarksTheStream) {
    ProcessSpec spec;
    spec.program = "sh";
    spec.argv = {"sh", "-c", "head -c 300000 /dev/zero; echo err >&2"};
    spec.output_limit = 1000;
    const auto out = run_process(spec);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->success());  // the child wrote everything: it was read and dropped
    EXPECT_EQ(out->stdout_bytes, std::string(1000, '\0'));
    EXPECT_TRUE(out->stdout_truncated);
    EXPECT_EQ(out->stderr_bytes, "err\n");
    EXPECT_FALSE(out->stderr_truncated);
}

}  // namespace

namespace {

// Runs exec_process in a child; the child exits 100 + the failure kind when
// exec_process returns, so the status tells whether anything was started.
int status_of_exec_in_child(const support::ProcessSpec& spec) {
    // Forking keeps the test process itself from being replaced if exec_process succeeds.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const support::ProcessError error = support::exec_process(spec);
        ::_exit(100 + static_cast<int>(error.kind));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// The file has no interpreter line and is not a binary, so the kernel refuses to run it.
// exec_process must report failed rather than hand the file to a shell, and the marker that the
// script would create must not exist afterwards.
TEST(ExecProcess, FileWithoutHeaderIsNeverHandedToAShell) {
    // mkdtemp replaces the XXXXXX in place, so dir_template then holds the new directory's path.
    char dir_template[] = "/tmp/exec-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string script = dir + "/no-header";
    const std::string marker = dir + "/ran";
    {
        FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "touch %s\nexit 0\n", marker.c_str());
        std::fclose(f);
    }
    ::chmod(script.c_str(), 0755);
    // The script is made executable first, so the only thing wrong with it is the missing header
    // line.
    auto spec = shell_free({script});
    const int status = status_of_exec_in_child(spec);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 100 + static_cast<int>(ProcessFailure::failed));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the file ran through a shell";

    // Through a PATH search the same.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.c_str(), 1);
    // PATH holds only the temporary directory for this one call, so the bare name can resolve only
    // to the script; the old value is put back right after.
    const int searched = status_of_exec_in_child(shell_free({"no-header"}));
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(WEXITSTATUS(searched), 100 + static_cast<int>(ProcessFailure::failed));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);

    // With PATH restored, a name found nowhere gives not_found, the other kind that the exit code
    // can carry.
    EXPECT_EQ(WEXITSTATUS(status_of_exec_in_child(shell_free({"quarro-no-such-program"}))),
              100 + static_cast<int>(ProcessFailure::not_found));
    ::unlink(script.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
