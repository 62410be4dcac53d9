// The operations shared by the subcommands, on a real host over the fake
// runner and on the recording host of the same machine.
#include "vm/host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "fake_host.hpp"

namespace {

using vm_test::exits;

// Each test gets a fresh temporary directory with the settings rooted in it. `use_sudo` is turned
// on in `SetUp` so the sudo paths are the ones exercised.
struct HostFixture : ::testing::Test {
    harness::TempDir dir;
    vm::VmSettings settings = vm_test::settings_in(dir.path());
    vm_test::FakeHost fake;

    void SetUp() override { settings.use_sudo = true; }
};

TEST_F(HostFixture, FailedCheckFailsARealRunAndWarnsInARecordedOne) {
    // The real host returns the check message as an error and prints nothing. The recording host
    // turns the same failure into a warning on stderr and carries on.
    const auto failed = fake.host.check_failed("group 'kvm' does not exist");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "group 'kvm' does not exist");
    EXPECT_EQ(fake.console.err_text, "");

    EXPECT_TRUE(fake.recording.check_failed("group 'kvm' does not exist").ok());
    EXPECT_EQ(fake.console.err_text, "quarro vm: warning: group 'kvm' does not exist\n");
    EXPECT_EQ(fake.console.out_text, "");
}

TEST_F(HostFixture, LockIsTakenOnlyForReal) {
    {
        // A recorded run returns success without creating the state directory, so nothing appears
        // on disk.
        auto none = fake.recording.lock_state(settings);
        ASSERT_TRUE(none.ok());
        struct stat st;
        EXPECT_NE(::stat(settings.state_dir.c_str(), &st), 0) << "a dry run created the state";
    }
    auto held = fake.host.lock_state(settings);
    ASSERT_TRUE(held.ok()) << held.error().text();
    // The real lock creates `state_dir/lock` with mode 0600.
    EXPECT_EQ(vm_test::mode_of(settings.state_dir + "/lock"), 0600u);
}

// Whatever the machine would answer, a recorded run asks nothing that needs
// sudo or another account.
TEST_F(HostFixture, RecordingAsksNothingOfSudoLibvirtOrTheAgent) {
    // The fallback answers any command with success, so any command the recording host sent would
    // show up in `rendered`.
    fake.runner.fallback = exits(0, "opencode-vm-a\n");
    EXPECT_TRUE(fake.recording.validate_sudo(settings).ok());
    EXPECT_EQ(fake.recording.libvirt_domain_list(settings, "cannot ask"), std::nullopt);
    const auto config = fake.recording.agent_config(settings);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(*config, "");
    EXPECT_TRUE(fake.runner.rendered.empty());
    EXPECT_EQ(fake.console.out_text + fake.console.err_text, "");
}

TEST_F(HostFixture, DomainListAsksThroughSudoAndWarnsWhenItCannot) {
    fake.runner.fallback = exits(0);
    fake.runner.replies["sudo virsh -c qemu:///system list --all --name"] =
        exits(0, "opencode-vm-a\n");
    EXPECT_EQ(fake.host.libvirt_domain_list(settings, "cannot ask"), "opencode-vm-a\n");
    EXPECT_EQ(fake.runner.rendered.back(), "sudo virsh -c qemu:///system list --all --name");
    // `sudo -v` is checked before libvirt is queried.
    EXPECT_NE(std::find(fake.runner.rendered.begin(), fake.runner.rendered.end(), "sudo -v"),
              fake.runner.rendered.end());

    fake.runner.replies["sudo -v"] = exits(1);
    EXPECT_EQ(fake.host.libvirt_domain_list(settings, "cannot ask"), std::nullopt);
    // The caller's text prefixes the reason in the warning, and the result is `nullopt` instead of
    // an error.
    EXPECT_EQ(fake.console.err_text, "quarro vm: warning: cannot ask: sudo is not usable\n");

    // Clearing the lookup hides `virsh`, so the host gives up before running any command,
    // including `sudo -v`.
    fake.programs.clear();
    fake.runner.rendered.clear();
    EXPECT_EQ(fake.host.libvirt_domain_list(settings, "cannot ask"), std::nullopt);
    EXPECT_TRUE(fake.runner.rendered.empty()) << "asked libvirt without virsh";
}

TEST_F(HostFixture, PlannedFilesAreShownOnlyByARecordedRun) {
    fake.host.show_planned("domain.xml", "<domain/>\n");
    EXPECT_EQ(fake.console.out_text, "");
    fake.recording.show_planned("domain.xml", "<domain/>\n");
    EXPECT_EQ(fake.console.out_text,
              "quarro vm: --- domain.xml ---\n<domain/>\nquarro vm: --- end domain.xml ---\n");
}

}  // namespace
