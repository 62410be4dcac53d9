/*
 * Tests the command runners. SystemRunner starts real child processes and reports failures as text
 * naming the shell-quoted command and its exit status or signal. Detached commands run in their
 * own session with only the given input, bounded output and an optional time limit.
 * capture_command returns stdout unchanged except for invalid UTF-8, and adds stderr to failures.
 * RecordingRunner prints step commands instead of running them, while reading commands go to the
 * runner it wraps.
 */
#include "vm/runner.hpp"

#include <gtest/gtest.h>

#include "vm/console.hpp"
#include "vm_test_support.hpp"

namespace {

using vm::Command;
using vm::plain;

// Runs script through sh -c; messages show the script quoted as a single argument.
Command sh(const std::string& script) {
    return plain("sh", {"-c", script});
}

struct StepCase {
    Command command;
    std::string error;  // empty: success
};

// Arguments needing it are single-quoted in messages. A program that cannot be found reports the
// errno text with os error 2.
TEST(SystemRunner, StepOutcomes) {
    const std::vector<StepCase> cases = {
        {plain("true", {}), ""},
        {sh("exit 3"), "sh -c 'exit 3' failed (exit status: 3)"},
        {sh("kill -9 $$"), "sh -c 'kill -9 $$' failed (signal: 9 (SIGKILL))"},
        {plain("quarro-no-such-program", {"a b"}),
         "quarro-no-such-program 'a b': No such file or directory (os error 2)"},
    };
    vm::SystemRunner runner;
    for (const auto& c : cases) {
        const auto result = runner.run_step_command(c.command);
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << result.error().text();
        } else {
            ASSERT_FALSE(result.ok()) << c.error;
            EXPECT_EQ(result.error().text(), c.error);
        }
    }
}

Command detached(Command command) {
    command.detached = true;
    return command;
}

TEST(SystemRunner, DetachedCommandsHaveNoTerminalAndTheirInputOnly) {
    vm::SystemRunner runner;
    // A session of its own: no controlling terminal to open, whatever the
    // test's own; standard input is the given text, also as /dev/stdin.
    Command probe =
        detached(sh("test \"$(ps -o sid= -p $$ | tr -d ' ')\" = $$ || exit 7; "
                    "(: </dev/tty) 2>/dev/null && exit 8; cat; cat /dev/stdin"));
    probe.input = "from the runner\n";
    const auto output = runner.capture_with_status(probe);
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(output->status, 0) << output->stderr_bytes;
    EXPECT_EQ(output->stdout_bytes, "from the runner\nfrom the runner\n")
        << "/dev/stdin opens the text afresh";

    // With no input, stdin is the null device, so cat prints nothing.
    const auto no_input = runner.capture_with_status(detached(sh("cat")));
    ASSERT_TRUE(no_input.ok());
    EXPECT_EQ(no_input->stdout_bytes, "") << "the null device";
}

// Of a 3000000-byte flood only 2 MiB (2*1024*1024) of stdout is kept. Control bytes in stderr
// quoted in an error are escaped (ESC shows as \x1b) and the trailing newline is dropped. A time
// limit kills the child and yields ETIMEDOUT (os error 110).
TEST(SystemRunner, DetachedOutputIsBoundedEscapedAndTimed) {
    vm::SystemRunner runner;
    const auto flood =
        runner.capture_with_status(detached(sh("head -c 3000000 /dev/zero; echo done >&2")));
    ASSERT_TRUE(flood.ok());
    EXPECT_EQ(flood->stdout_bytes.size(), 2u * 1024 * 1024);

    const auto failed =
        runner.run_step_command(detached(sh("printf 'nope\\033[2J\\n' >&2; exit 1")));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text().substr(failed.error().text().find(" failed")),
              " failed (exit status: 1): nope\\x1b[2J");

    Command slow = detached(sh("sleep 30"));
    slow.time_limit = std::chrono::seconds(1);
    const auto killed = runner.run_step_command(slow);
    ASSERT_FALSE(killed.ok());
    EXPECT_EQ(killed.error().text(), "sh -c 'sleep 30': Connection timed out (os error 110)");
}

// Takes a raw wait status: the exit code sits in the high byte (1 << 8 is exit 1), a low value is
// a signal number, and 0x80 marks a core dump.
TEST(SystemRunner, StatusTexts) {
    EXPECT_EQ(vm::status_text(0), "exit status: 0");
    EXPECT_EQ(vm::status_text(1 << 8), "exit status: 1");
    EXPECT_EQ(vm::status_text(15), "signal: 15 (SIGTERM)");
    EXPECT_EQ(vm::status_text(6 | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(CaptureCommand, Outcomes) {
    vm::SystemRunner runner;
    // On failure the message carries stderr (boom) but not stdout.
    const auto failed = vm::capture_command(runner, sh("echo out; echo boom >&2; exit 1"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(),
              "sh -c 'echo out; echo boom >&2; exit 1' failed (exit status: 1): boom");

    const auto untrimmed = vm::capture_command(runner, sh("printf ' a \\n'"));
    ASSERT_TRUE(untrimmed.ok());
    EXPECT_EQ(*untrimmed, " a \n");

    // The lone 0xff byte becomes the replacement character, bytes EF BF BD.
    const auto lossy = vm::capture_command(runner, sh("printf 'x\\377y'"));
    ASSERT_TRUE(lossy.ok());
    EXPECT_EQ(*lossy, "x\xef\xbf\xbdy");

    const auto missing = vm::capture_command(runner, plain("quarro-no-such-program", {}));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(),
              "quarro-no-such-program: No such file or directory (os error 2)");

    // Standard input is not the test's: cat ends at once.
    const auto input = vm::capture_command(runner, plain("cat", {}));
    ASSERT_TRUE(input.ok());
    EXPECT_EQ(*input, "");
}

// The raw wait status (exit 4 is 4 << 8) and both streams come back even for a failing command.
// Only a failed start is an error.
TEST(CaptureWithStatus, KeepsBothStreamsOfAFailure) {
    vm::SystemRunner runner;
    const auto output = runner.capture_with_status(sh("echo o; echo e >&2; exit 4"));
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(output->status, 4 << 8);
    EXPECT_EQ(output->stdout_bytes, "o\n");
    EXPECT_EQ(output->stderr_bytes, "e\n");
    EXPECT_FALSE(runner.capture_with_status(plain("quarro-no-such-program", {})).ok());
}

TEST(SystemRunner, EnvironmentOfTheCommandReachesTheChild) {
    vm::SystemRunner runner;
    Command command = sh("printf %s \"$LC_ALL\"");
    command.environment = {{"LC_ALL", "C"}};
    const auto output = vm::capture_command(runner, command);
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(*output, "C");
}

// Any non-zero exit, a signal or a failed start counts as false.
TEST(SystemRunner, RunQuietIsTrueOnlyForExitZero) {
    vm::SystemRunner runner;
    EXPECT_TRUE(runner.run_quiet(plain("true", {})));
    EXPECT_FALSE(runner.run_quiet(plain("false", {})));
    EXPECT_FALSE(runner.run_quiet(sh("kill -9 $$")));
    EXPECT_FALSE(runner.run_quiet(plain("quarro-no-such-program", {})));
}

// The status is raw, not decoded. A failed start carries the errno in code.
TEST(SystemRunner, RunInheritedGivesTheRawStatus) {
    vm::SystemRunner runner;
    const auto status = runner.run_inherited(sh("exit 5"));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 5 << 8);
    const auto missing = runner.run_inherited(plain("quarro-no-such-program", {}));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
}

// Each step is echoed with a "+" prefix, with sudo when settings.use_sudo is set, and shell-quoted
// (it's becomes 'it'\''s'). The install target must not exist afterwards, and the fake reader must
// see no step.
TEST(RecordingRunner, PrintsStepsAndStartsNothing) {
    harness::TempDir dir;
    const std::string target = dir / "x";
    for (const bool use_sudo : {true, false}) {
        vm::VmSettings settings = vm_test::settings_in(dir.path());
        settings.use_sudo = use_sudo;
        vm::MemoryConsole console;
        vm_test::FakeRunner reader;
        vm::RecordingRunner runner(console, reader);
        ASSERT_TRUE(
            runner
                .run_step_command(vm::privileged(settings, "install", {"-d", "-m", "0755", target}))
                .ok());
        ASSERT_TRUE(runner.run_step_command(plain("quarro-no-such-program", {"it's"})).ok());
        const std::string sudo = use_sudo ? "sudo " : "";
        EXPECT_EQ(console.out_text, "quarro vm:     + " + sudo + "install -d -m 0755 " + target +
                                        "\n"
                                        "quarro vm:     + quarro-no-such-program 'it'\\''s'\n");
        EXPECT_EQ(console.err_text, "");
        // Mode 0 from mode_of stands for the target not having been created.
        EXPECT_EQ(vm_test::mode_of(target), 0u) << "the step ran";
        EXPECT_TRUE(reader.rendered.empty()) << "a step reached the reader";
    }
}

// capture_command, run_quiet and run_inherited reach the wrapped real runner and print nothing to
// the console.
TEST(RecordingRunner, ReadingCommandsGoToTheReader) {
    vm::MemoryConsole console;
    vm::SystemRunner real;
    vm::RecordingRunner runner(console, real);
    const auto output = vm::capture_command(runner, plain("echo", {"hi"}));
    ASSERT_TRUE(output.ok());
    EXPECT_EQ(*output, "hi\n");
    EXPECT_TRUE(runner.run_quiet(plain("true", {})));
    const auto status = runner.run_inherited(sh("exit 5"));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 5 << 8);
    EXPECT_EQ(console.out_text, "");
}

}  // namespace
