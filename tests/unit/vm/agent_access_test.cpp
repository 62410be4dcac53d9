#include "vm/agent_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vm/work_dir.hpp"
#include "vm_test_support.hpp"

namespace {

using vm_test::exits;
using vm_test::FakeRunner;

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

TEST(InstallAgentFiles, InstallsFromTheStageAsTheAgent) {
    harness::TempDir stage;
    FakeRunner runner;
    const std::string st = stage.path();
    const std::vector<std::string> expected{
        "sudo -u agent install -d -m 0700 -o agent -g agent /h/.ssh /h/.ssh/opencode-vm",
        "sudo -u agent install -m 0600 -o agent -g agent " + st + "/ssh_config /h/.ssh/config",
        "sudo -u agent install -m 0644 -o agent -g agent " + st +
            "/status /h/.ssh/opencode-vm/status",
    };
    answer_all(runner, expected);
    ASSERT_TRUE(vm::install_agent_files(runner, settings(), {"Host x\n", "id=a\n"}, st).ok());
    EXPECT_EQ(runner.rendered, expected);
    EXPECT_EQ(vm_test::read_text(stage / "ssh_config"), "Host x\n");
    EXPECT_EQ(vm_test::read_text(stage / "status"), "id=a\n");
    EXPECT_EQ(vm_test::mode_of(stage / "ssh_config"), 0644u);
}

TEST(InstallAgentFiles, RemovesFilesWhoseTextIsBlank) {
    harness::TempDir stage;
    FakeRunner runner;
    const std::vector<std::string> expected{
        "sudo -u agent install -d -m 0700 -o agent -g agent /h/.ssh /h/.ssh/opencode-vm",
        "sudo -u agent rm -f /h/.ssh/config",
        "sudo -u agent rm -f /h/.ssh/opencode-vm/status",
    };
    answer_all(runner, expected);
    ASSERT_TRUE(vm::install_agent_files(runner, settings(), {" \n\n", ""}, stage.path()).ok());
    EXPECT_EQ(runner.rendered, expected);
}

TEST(InstallAgentFiles, FirstFailureEnds) {
    harness::TempDir stage;
    FakeRunner runner;
    runner
        .replies["sudo -u agent install -d -m 0700 -o agent -g agent /h/.ssh /h/.ssh/opencode-vm"] =
        exits(1);
    const auto result = vm::install_agent_files(runner, settings(), {"x\n", "y\n"}, stage.path());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "sudo -u agent install -d -m 0700 -o agent -g agent /h/.ssh /h/.ssh/opencode-vm "
              "failed (exit status: 1)");
    EXPECT_EQ(runner.rendered.size(), 1u);
}

TEST(ReadAgentConfig, TestThenCatAsTheAgent) {
    FakeRunner missing;
    auto none = vm::read_agent_config(missing, settings());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, "");
    EXPECT_EQ(missing.rendered, std::vector<std::string>{"sudo -u agent test -f /h/.ssh/config"});

    FakeRunner present;
    present.replies["sudo -u agent test -f /h/.ssh/config"] = exits(0);
    present.replies["sudo -u agent cat /h/.ssh/config"] = exits(0, "Host a\n");
    auto text = vm::read_agent_config(present, settings());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "Host a\n");

    FakeRunner unreadable;
    unreadable.replies["sudo -u agent test -f /h/.ssh/config"] = exits(0);
    unreadable.replies["sudo -u agent cat /h/.ssh/config"] = exits(1, "", "cat: denied\n");
    auto failed = vm::read_agent_config(unreadable, settings());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(),
              "sudo -u agent cat /h/.ssh/config failed (exit status: 1): cat: denied");
}

TEST(AddRunFiles, KeyGoesThroughARootCopyIntoTheStage) {
    FakeRunner runner;
    const std::vector<std::string> expected{
        "sudo -u agent install -d -m 0700 -o agent -g agent /h/.ssh /h/.ssh/opencode-vm",
        "sudo -u agent install -d -m 0700 -o agent -g agent /h/.ssh/opencode-vm/r1",
        "sudo install -m 0600 -o agent -g agent /k/id_ed25519 /s/id_ed25519",
        "sudo -u agent install -m 0600 -o agent -g agent /s/id_ed25519 "
        "/h/.ssh/opencode-vm/r1/id_ed25519",
        "sudo -u agent install -m 0644 -o agent -g agent /s/known_hosts "
        "/h/.ssh/opencode-vm/r1/known_hosts",
    };
    answer_all(runner, expected);
    ASSERT_TRUE(vm::add_run_files(runner, settings(), "r1", "/k/id_ed25519", "/s").ok());
    EXPECT_EQ(runner.rendered, expected);
}

TEST(RemoveFiles, RunDirectoryAndLegacyFiles) {
    FakeRunner runner;
    const std::vector<std::string> expected{
        "sudo -u agent rm -rf -- /h/.ssh/opencode-vm/r1",
        "sudo -u agent rm -f /h/.ssh/opencode-vm/id_ed25519",
        "sudo -u agent rm -f /h/.ssh/opencode-vm/known_hosts",
    };
    answer_all(runner, expected);
    ASSERT_TRUE(vm::remove_run_files(runner, settings(), "r1").ok());
    ASSERT_TRUE(vm::remove_legacy_files(runner, settings()).ok());
    EXPECT_EQ(runner.rendered, expected);

    FakeRunner failing;
    const auto result = vm::remove_legacy_files(failing, settings());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(failing.rendered.size(), 1u);
}

TEST(AgentStage, OpenToTheAgentButNotListable) {
    auto work = vm::create_work_dir("opencode-vm.");
    ASSERT_TRUE(work.ok());
    const std::string name = work->path().substr(work->path().rfind('/') + 1);
    EXPECT_EQ(name.size(), 18u);
    EXPECT_EQ(name.substr(0, 12), "opencode-vm.");
    auto stage = vm::prepare_agent_stage(*work);
    ASSERT_TRUE(stage.ok());
    EXPECT_EQ(vm_test::mode_of(work->path()), 0711u);
    EXPECT_EQ(vm_test::mode_of(*stage), 0711u);
    EXPECT_EQ(stage->size(), work->path().size() + 1 + 6 + 24);
    const std::string kept = work->path();
    { vm::WorkDir gone(std::move(*work)); }
    struct stat st;
    EXPECT_NE(::stat(kept.c_str(), &st), 0) << "the working directory outlived its owner";
}

}  // namespace
