/*
 * Checks the functions that manage files in the agent user's home without running their commands.
 * Each command goes to a FakeRunner, which records the vm::Command and its rendered text and
 * answers from replies keyed by that text. The expected lists show each action running as the
 * agent through sudo -n -u, with file contents passed on the command's standard input to install
 * /dev/stdin rather than in the arguments, and the first failing command ends the call. The last
 * test checks create_work_dir, whose private temporary directory is removed along with the WorkDir
 * that owns it.
 */
#include "vm/agent_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vm/work_dir.hpp"
#include "vm_test_support.hpp"

namespace {

using vm_test::exits;
using vm_test::FakeRunner;

// The agent's home and vm directory are short fixed paths, so the expected command lines can be
// written out in full.
vm::VmSettings settings() {
    auto s = vm_test::settings_in("/t");
    s.agent_home = "/h";
    s.agent_vm_dir = "/h/.ssh/opencode-vm";
    s.agent_user = "agent";
    return s;
}

// Every command in the agent's home succeeds.
void answer_all(FakeRunner& runner, const std::vector<std::string>& commands) {
    for (const auto& c : commands)
        runner.replies[c] = exits(0);
}

// Every command ran as the agent, without the human's terminal.
void expect_detached(const FakeRunner& runner) {
    for (const vm::Command& command : runner.commands)
        EXPECT_TRUE(command.detached) << vm::render_command(command);
}

// The directories are made first, with mode 0700. The two texts then become, in argument order,
// the config file with mode 0600 and the status file with mode 0644, and neither text appears on a
// command line.
TEST(InstallAgentFiles, TextsGoOnTheAgentsStandardInput) {
    FakeRunner runner;
    const std::vector<std::string> expected{
        "sudo -n -u agent install -d -m 0700 /h/.ssh /h/.ssh/opencode-vm",
        "sudo -n -u agent install -m 0600 /dev/stdin /h/.ssh/config",
        "sudo -n -u agent install -m 0644 /dev/stdin /h/.ssh/opencode-vm/status",
    };
    answer_all(runner, expected);
    ASSERT_TRUE(vm::install_agent_files(runner, settings(), {"Host x\n", "id=a\n"}).ok());
    EXPECT_EQ(runner.rendered, expected);
    ASSERT_EQ(runner.commands.size(), 3u);
    EXPECT_FALSE(runner.commands[0].input.has_value());
    EXPECT_EQ(runner.commands[1].input, std::optional<std::string>("Host x\n"));
    EXPECT_EQ(runner.commands[2].input, std::optional<std::string>("id=a\n"));
    expect_detached(runner);
}

// A text that is empty or only white space removes its file with rm -f instead of installing an
// empty one; the directories are still made.
TEST(InstallAgentFiles, RemovesFilesWhoseTextIsBlank) {
    FakeRunner runner;
    const std::vector<std::string> expected{
        "sudo -n -u agent install -d -m 0700 /h/.ssh /h/.ssh/opencode-vm",
        "sudo -n -u agent rm -f /h/.ssh/config",
        "sudo -n -u agent rm -f /h/.ssh/opencode-vm/status",
    };
    answer_all(runner, expected);
    ASSERT_TRUE(vm::install_agent_files(runner, settings(), {" \n\n", ""}).ok());
    EXPECT_EQ(runner.rendered, expected);
    expect_detached(runner);
}

// The failing first command stops the call, so only one command ran. The error text is the
// rendered command followed by the described exit status.
TEST(InstallAgentFiles, FirstFailureEndsWithTheEscapedErrorOutput) {
    FakeRunner runner;
    runner.replies["sudo -n -u agent install -d -m 0700 /h/.ssh /h/.ssh/opencode-vm"] = exits(1);
    const auto result = vm::install_agent_files(runner, settings(), {"x\n", "y\n"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "sudo -n -u agent install -d -m 0700 /h/.ssh /h/.ssh/opencode-vm failed (exit "
              "status: 1)");
    EXPECT_EQ(runner.rendered.size(), 1u);
}

// A failing test -f means there is no config file, which reads as "" with no second command.
// Otherwise dd reads once without following a symbolic link, asking for a block one byte larger
// than the 1 MiB limit, so a file of exactly k_agent_config_limit bytes is accepted and one byte
// more is refused.
TEST(ReadAgentConfig, TestThenOneBoundedReadWithoutLinksAsTheAgent) {
    const std::string test = "sudo -n -u agent test -f /h/.ssh/config";
    const std::string read =
        "sudo -n -u agent dd if=/h/.ssh/config iflag=nofollow,fullblock bs=1048577 count=1 "
        "status=none";
    FakeRunner missing;
    auto none = vm::read_agent_config(missing, settings());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, "");
    EXPECT_EQ(missing.rendered, std::vector<std::string>{test});

    FakeRunner present;
    present.replies[test] = exits(0);
    present.replies[read] = exits(0, "Host a\n");
    auto text = vm::read_agent_config(present, settings());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "Host a\n");
    expect_detached(present);

    FakeRunner at_limit;
    at_limit.replies[test] = exits(0);
    at_limit.replies[read] = exits(0, std::string(vm::k_agent_config_limit, '#'));
    EXPECT_TRUE(vm::read_agent_config(at_limit, settings()).ok());

    FakeRunner too_large;
    too_large.replies[test] = exits(0);
    too_large.replies[read] = exits(0, std::string(vm::k_agent_config_limit + 1, '#'));
    auto refused = vm::read_agent_config(too_large, settings());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(),
              "/h/.ssh/config is larger than 1 MiB; quarro vm does not rewrite it — shorten it");

    // The agent's error output is appended after the status, with its escape byte written out as
    // text and its trailing newline dropped.
    FakeRunner unreadable;
    unreadable.replies[test] = exits(0);
    unreadable.replies[read] = exits(1, "",
                                     "dd: failed to open '/h/.ssh/config': Too many levels "
                                     "of symbolic links\x1b[2J\n");
    auto failed = vm::read_agent_config(unreadable, settings());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(),
              read +
                  " failed (exit status: 1): dd: failed to open '/h/.ssh/config': Too many "
                  "levels of symbolic links\\x1b[2J")
        << "the agent's output is escaped";
}

// The private key is read by this process from a local file and passed to the agent on standard
// input, along with the known hosts text, into a per-run directory r1 made below the vm directory.
TEST(AddRunFiles, KeyAndHostKeysGoOnTheAgentsStandardInput) {
    harness::TempDir keys;
    vm_test::write_text(keys / "id_ed25519", "PRIVATE KEY\n");
    FakeRunner runner;
    const std::vector<std::string> expected{
        "sudo -n -u agent install -d -m 0700 /h/.ssh /h/.ssh/opencode-vm",
        "sudo -n -u agent install -d -m 0700 /h/.ssh/opencode-vm/r1",
        "sudo -n -u agent install -m 0600 /dev/stdin /h/.ssh/opencode-vm/r1/id_ed25519",
        "sudo -n -u agent install -m 0644 /dev/stdin /h/.ssh/opencode-vm/r1/known_hosts",
    };
    answer_all(runner, expected);
    ASSERT_TRUE(
        vm::add_run_files(runner, settings(), "r1", keys / "id_ed25519", "[h]:1 ssh-ed25519 K\n")
            .ok());
    EXPECT_EQ(runner.rendered, expected);
    ASSERT_EQ(runner.commands.size(), 4u);
    EXPECT_EQ(runner.commands[2].input, std::optional<std::string>("PRIVATE KEY\n"));
    EXPECT_EQ(runner.commands[3].input, std::optional<std::string>("[h]:1 ssh-ed25519 K\n"));
    expect_detached(runner);

    FakeRunner unread;
    answer_all(unread, expected);
    // A key file that cannot be read fails with "read", the path and the system's error text.
    const auto failed = vm::add_run_files(unread, settings(), "r1", keys / "missing", "");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(),
              "read " + keys / "missing" + ": No such file or directory (os error 2)");
}

// The run directory is removed with rm -rf, and -- keeps the run name from being read as an
// option. remove_legacy_files removes id_ed25519 and known_hosts directly under the vm directory.
TEST(RemoveFiles, RunDirectoryAndLegacyFiles) {
    FakeRunner runner;
    const std::vector<std::string> expected{
        "sudo -n -u agent rm -rf -- /h/.ssh/opencode-vm/r1",
        "sudo -n -u agent rm -f /h/.ssh/opencode-vm/id_ed25519",
        "sudo -n -u agent rm -f /h/.ssh/opencode-vm/known_hosts",
    };
    answer_all(runner, expected);
    ASSERT_TRUE(vm::remove_run_files(runner, settings(), "r1").ok());
    ASSERT_TRUE(vm::remove_legacy_files(runner, settings()).ok());
    EXPECT_EQ(runner.rendered, expected);
    expect_detached(runner);

    // With no reply, the first rm fails and the second is never run.
    FakeRunner failing;
    const auto result = vm::remove_legacy_files(failing, settings());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(failing.rendered.size(), 1u);
}

// The name is the 12-character prefix plus 6 more characters, 18 in all, and the directory has
// mode 0700.
TEST(WorkDir, PrivateAndGoneWithItsOwner) {
    auto work = vm::create_work_dir("opencode-vm.");
    ASSERT_TRUE(work.ok());
    const std::string name = work->path().substr(work->path().rfind('/') + 1);
    EXPECT_EQ(name.size(), 18u);
    EXPECT_EQ(name.substr(0, 12), "opencode-vm.");
    EXPECT_EQ(vm_test::mode_of(work->path()), 0700u);
    const std::string kept = work->path();
    { vm::WorkDir gone(std::move(*work)); }
    struct stat st;
    EXPECT_NE(::stat(kept.c_str(), &st), 0) << "the working directory outlived its owner";
}

}  // namespace
