/*
 * Tests how delegated commands are built and how executables are recognised. vm_command runs the
 * given vm program with the user's arguments. opencode_command runs opencode through sudo as
 * opencode-agent from the agent's home. Each builder returns a spec whose program, argv, working
 * directory and environment are checked directly. is_executable_file is checked against a range of
 * file modes, a directory, a missing path and a symlink.
 */
#include "cli/delegate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness/temp_dir.hpp"
#include "text_file.hpp"

namespace {

// With no arguments, --help is supplied. Empty arguments are passed through unchanged.
TEST(VmCommand, PassesTheArgumentsOrHelp) {
    auto spec = cli::vm_command("/usr/bin/quarro-vm", {});
    EXPECT_EQ(spec.program, "/usr/bin/quarro-vm");
    EXPECT_EQ(spec.argv, (std::vector<std::string>{"/usr/bin/quarro-vm", "--help"}));
    spec = cli::vm_command("/opt/vm", {"up", "", "--x"});
    EXPECT_EQ(spec.argv, (std::vector<std::string>{"/opt/vm", "up", "", "--x"}));
}

// program gets a ./ prefix so the exec does not search PATH, while argv[0] keeps the name as
// typed.
TEST(VmCommand, ABareNameRunsFromTheCurrentDirectoryNotFromPath) {
    const auto spec = cli::vm_command("quarro-vm", {"list"});
    EXPECT_EQ(spec.program, "./quarro-vm");
    EXPECT_EQ(spec.argv, (std::vector<std::string>{"quarro-vm", "list"}));
}

TEST(OpencodeCommand, RunsAsTheAgentInItsHome) {
    auto spec = cli::opencode_command("/var/lib/opencode-agent", {});
    EXPECT_EQ(spec.program, "sudo");
    EXPECT_EQ(spec.argv, (std::vector<std::string>{"sudo", "-u", "opencode-agent", "-H", "--",
                                                   "opencode", "--help"}));
    EXPECT_EQ(spec.working_directory, "/var/lib/opencode-agent");
    EXPECT_TRUE(spec.set_environment.empty());
    spec = cli::opencode_command("/h", {"run", "--model", "x"});
    EXPECT_EQ(spec.argv, (std::vector<std::string>{"sudo", "-u", "opencode-agent", "-H", "--",
                                                   "opencode", "run", "--model", "x"}));
}

// Any one of the owner, group or other execute bits is enough, but the setuid bit alone (04644) is
// not. The symlink case shows that the link is followed to its target.
TEST(IsExecutableFile, NeedsARegularFileWithAnExecuteBit) {
    harness::TempDir dir;
    const std::string file = dir / "f";
    cli_test::write_text(file, "#!/bin/sh\n");
    const std::vector<std::pair<mode_t, bool>> modes = {
        {0644, false}, {0744, true}, {0654, true}, {0645, true}, {0000, false}, {04644, false}};
    for (const auto& [mode, expected] : modes) {
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        EXPECT_EQ(cli::is_executable_file(file), expected) << std::oct << mode;
    }
    EXPECT_FALSE(cli::is_executable_file(dir.path()));  // a directory has x bits too
    EXPECT_FALSE(cli::is_executable_file(dir / "missing"));
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
    EXPECT_TRUE(cli::is_executable_file(dir / "link"));
}

}  // namespace
