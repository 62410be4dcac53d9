/*
 * Checks vm::stop_run, which tears down one run in five reported steps: preflight, domain, agent
 * access, files and last-run marker. A FakeHost supplies a fake runner, console and timer, and
 * commands are matched by their rendered text. Tests script dominfo and domstate replies, count
 * which virsh commands ran, read how long the timer slept and compare console output. A recording
 * host prints the commands it would run without running them, and leaves the saved record and the
 * last-id marker as they were.
 */
#include "vm/stop_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_host.hpp"
#include "vm/files.hpp"
#include "vm/record_store.hpp"

namespace {

using vm_test::exits;

// Rendered forms of the virsh commands for run r1 under the fixture settings: a sudo prefix, the
// system URI and the domain name made from the prefix and the id.
constexpr char k_dominfo[] = "sudo virsh -c qemu:///system dominfo opencode-vm-r1";
constexpr char k_domstate[] = "sudo virsh -c qemu:///system domstate opencode-vm-r1";
constexpr char k_destroy[] = "sudo virsh -c qemu:///system destroy opencode-vm-r1";
constexpr char k_undefine[] = "sudo virsh -c qemu:///system undefine opencode-vm-r1";

struct StopFixture : ::testing::Test {
    harness::TempDir dir;
    vm::VmSettings settings = vm_test::settings_in(dir.path());
    vm_test::FakeHost fake;

    // Every command without a scripted reply exits 0 with no output, so unscripted steps succeed.
    void SetUp() override { fake.runner.fallback = exits(0); }

    // Writes a private key under state/keys/r1 in directories created with mode 0700. Tests with
    // and without it show that the shutdown path does not depend on the key.
    void give_key() {
        ASSERT_TRUE(vm::create_directories(dir / "state/keys/r1", 0700).ok());
        vm_test::write_text(dir / "state/keys/r1/id_ed25519", "key\n");
    }

    // Always stops run r1 and deletes its files, using the non-recording fake host.
    vm::VmResult<void> stop(vm::PowerOff power_off = vm::PowerOff::clean_first) {
        return vm::stop_run(settings, "r1", vm::KeepFiles::no, power_off, fake.host);
    }

    // Counts exact matches among the rendered commands by adding each bool comparison as 0 or 1.
    std::size_t count(const std::string& command) const {
        std::size_t n = 0;
        for (const auto& r : fake.runner.rendered)
            n += r == command;
        return n;
    }
};

// A dominfo error saying the domain could not be found is treated as an undefined domain. The step
// passes and undefine never runs. The files step still removes the run directory with sudo and the
// key directory without it.
TEST_F(StopFixture, UndefinedDomainIsNoError) {
    fake.runner.replies[k_dominfo] = exits(1, "", "error: failed to get domain 'opencode-vm-r1'\n");
    ASSERT_TRUE(stop().ok());
    EXPECT_EQ(fake.console.out_text,
              "quarro vm: stopping r1\n"
              "quarro vm: run:    r1\n"
              "quarro vm: domain: opencode-vm-r1\n"
              "quarro vm: alias:  vm-r1\n"
              "quarro vm: [1/5] preflight\n"
              "quarro vm:     ssh port 4097\n"
              "quarro vm:     ok (0.00s)\n"
              "quarro vm: [2/5] domain\n"
              "quarro vm: domain opencode-vm-r1 is not defined\n"
              "quarro vm:     ok (0.00s)\n"
              "quarro vm: [3/5] agent access\n"
              "quarro vm:     ok (0.00s)\n"
              "quarro vm: [4/5] files\n"
              "quarro vm: destroyed run r1\n"
              "quarro vm:     ok (0.00s)\n"
              "quarro vm: [5/5] last-run marker\n"
              "quarro vm:     ok (0.00s)\n");
    EXPECT_EQ(count(k_undefine), 0u);
    EXPECT_EQ(count("sudo rm -rf -- " + dir.path() + "/root/runs/r1"), 1u);
    EXPECT_EQ(count("rm -rf -- " + dir.path() + "/state/keys/r1"), 1u);
    EXPECT_EQ(fake.console.err_text, "");
}

// A second libvirt wording, "No domain with matching name", is also recognised as undefined.
TEST_F(StopFixture, NoMatchingNameIsAlsoUndefined) {
    fake.runner.replies[k_dominfo] = exits(1, "", "error: No domain with matching name 'x'\n");
    ASSERT_TRUE(stop().ok());
    EXPECT_NE(fake.console.out_text.find("is not defined"), std::string::npos);
}

// Any other dominfo error aborts the stop. The message wraps libvirt's stderr with the leading
// spaces and trailing newline trimmed, the domain step reports failure, and step 3 never starts.
TEST_F(StopFixture, OtherDominfoFailuresStopTheStop) {
    fake.runner.replies[k_dominfo] = exits(1, "", "  error: access denied\n");
    const auto result = stop();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "cannot ask libvirt about opencode-vm-r1: error: access denied");
    EXPECT_NE(
        fake.console.out_text.find("quarro vm: [2/5] domain\nquarro vm:     failed after 0.00s\n"),
        std::string::npos);
    EXPECT_EQ(fake.console.out_text.find("[3/5]"), std::string::npos);
}

// domstate returns each scripted reply in turn. After one shutdown the stop waits for "shut off",
// sleeping one second in total, then undefines without a destroy. No ssh command is used at any
// point.
TEST_F(StopFixture, CleanPoweroffGoesThroughTheHypervisorAndWaits) {
    give_key();
    fake.runner.sequences[k_domstate] = {exits(0, "running\n"), exits(0, "running\n"),
                                         exits(0, "shut off\n"), exits(0, "shut off\n")};
    ASSERT_TRUE(stop().ok());
    EXPECT_NE(fake.console.out_text.find("quarro vm: sent ACPI shutdown, waiting\n"),
              std::string::npos);
    EXPECT_EQ(fake.console.out_text.find("destroying"), std::string::npos);
    EXPECT_EQ(count("sudo virsh -c qemu:///system shutdown opencode-vm-r1"), 1u);
    EXPECT_EQ(count(k_destroy), 0u);
    EXPECT_EQ(count(k_undefine), 1u);
    EXPECT_EQ(fake.timer.slept, std::chrono::seconds(1));
    for (const auto& command : fake.runner.commands)
        EXPECT_NE(command.program, "ssh") << "nothing reaches into the guest";
}

// With domstate stuck at running, the wait sleeps 30 seconds in total, then destroy and undefine
// each run once.
TEST_F(StopFixture, GuestIgnoringThePoweroffIsDestroyedAfterThirtySeconds) {
    give_key();
    fake.runner.replies[k_domstate] = exits(0, "running\n");
    ASSERT_TRUE(stop().ok());
    EXPECT_EQ(fake.timer.slept, std::chrono::seconds(30));
    EXPECT_NE(fake.console.out_text.find("quarro vm: domain still active — destroying it\n"),
              std::string::npos);
    EXPECT_EQ(count(k_destroy), 1u);
    EXPECT_EQ(count(k_undefine), 1u);
}

// Force sends no shutdown and does not wait; the paused domain is destroyed directly.
TEST_F(StopFixture, ForceSkipsThePoweroff) {
    give_key();
    fake.runner.replies[k_domstate] = exits(0, "paused\n");
    ASSERT_TRUE(stop(vm::PowerOff::force).ok());
    EXPECT_EQ(fake.console.out_text.find("sent ACPI shutdown"), std::string::npos);
    EXPECT_EQ(fake.timer.slept, std::chrono::seconds(0));
    EXPECT_EQ(count(k_destroy), 1u);
    for (const auto& command : fake.runner.commands)
        EXPECT_NE(command.program, "ssh");
}

// No key is given here, yet the shutdown is still sent. domstate never leaves running, so destroy
// follows.
TEST_F(StopFixture, WithoutAKeyTheShutdownIsSentAllTheSame) {
    fake.runner.replies[k_domstate] = exits(0, "running\n");
    ASSERT_TRUE(stop().ok());
    EXPECT_EQ(count("sudo virsh -c qemu:///system shutdown opencode-vm-r1"), 1u);
    EXPECT_EQ(count(k_destroy), 1u);
}

// When destroy exits 1, the step fails with the rendered command and its exit status in the text,
// and undefine is never attempted.
TEST_F(StopFixture, FailingDestroyFailsTheStep) {
    fake.runner.replies[k_domstate] = exits(0, "running\n");
    fake.runner.replies[k_destroy] = exits(1);
    const auto result = stop(vm::PowerOff::force);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), std::string(k_destroy) + " failed (exit status: 1)");
    EXPECT_EQ(count(k_undefine), 0u);
}

// A saved record overrides the domain, alias and port that would otherwise derive from the id. The
// stop also removes the record, so load_all_records finds nothing afterwards.
TEST_F(StopFixture, RecordGivesDomainAliasAndPort) {
    vm::RunRecord record = vm::new_record(settings, "r1", 4200);
    record.domain = "custom-domain";
    record.alias = "vm-custom";
    ASSERT_TRUE(vm::save_record(settings, record).ok());
    fake.runner.replies["sudo virsh -c qemu:///system dominfo custom-domain"] =
        exits(1, "", "error: failed to get domain 'custom-domain'\n");
    ASSERT_TRUE(stop().ok());
    EXPECT_NE(fake.console.out_text.find("quarro vm: domain: custom-domain\n"
                                         "quarro vm: alias:  vm-custom\n"),
              std::string::npos);
    EXPECT_NE(fake.console.out_text.find("ssh port 4200"), std::string::npos);
    vm::MemoryConsole quiet;
    auto left = vm::load_all_records(settings, quiet);
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left->empty()) << "the record outlived the stop";
}

// An id holding path characters is refused before any command is rendered.
TEST_F(StopFixture, BadIdIsRefusedBeforeAnything) {
    const auto result =
        vm::stop_run(settings, "../x", vm::KeepFiles::no, vm::PowerOff::force, fake.host);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "bad ID '../x'");
    EXPECT_TRUE(fake.runner.rendered.empty());
}

// With no programs on the host, a real stop fails on the missing virsh. The recording stop only
// warns on stderr, lists destroy and undefine with a "+" prefix, runs nothing and never reports
// the run as destroyed.
TEST_F(StopFixture, MissingVirshWarnsOnlyInARecordedRun) {
    fake.programs.clear();
    const auto real = stop();
    ASSERT_FALSE(real.ok());
    EXPECT_EQ(real.error().text(), "virsh not found — sudo pacman -S --needed libvirt");

    // Clearing the console and rendered commands leaves the later assertions seeing only the
    // recording run.
    fake.console.out_text.clear();
    fake.console.err_text.clear();
    fake.runner.rendered.clear();
    ASSERT_TRUE(
        vm::stop_run(settings, "r1", vm::KeepFiles::no, vm::PowerOff::clean_first, fake.recording)
            .ok());
    EXPECT_EQ(fake.console.err_text,
              "quarro vm: warning: virsh not found — sudo pacman -S --needed libvirt\n");
    EXPECT_NE(fake.console.out_text.find("quarro vm: [2/5] domain\n"
                                         "quarro vm:     + " +
                                         std::string(k_destroy) +
                                         "\n"
                                         "quarro vm:     + " +
                                         k_undefine + "\n"),
              std::string::npos);
    EXPECT_EQ(fake.console.out_text.find("destroyed run"), std::string::npos);
    EXPECT_TRUE(fake.runner.rendered.empty()) << "a recorded stop asked the machine";
}

// A recorded stop only reports that it would update last-id. The saved record stays equal to what
// was saved, and no last-id file is created.
TEST_F(StopFixture, RecordedStopKeepsTheRecordAndLastId) {
    vm::RunRecord record = vm::new_record(settings, "r1", 4200);
    record.phase = vm::k_phase_ready;
    ASSERT_TRUE(vm::save_record(settings, record).ok());
    ASSERT_TRUE(
        vm::stop_run(settings, "r1", vm::KeepFiles::no, vm::PowerOff::force, fake.recording).ok());
    EXPECT_NE(fake.console.out_text.find("quarro vm: [5/5] last-run marker\n"
                                         "quarro vm:     would update " +
                                         dir.path() + "/state/last-id\n"),
              std::string::npos);
    auto loaded = vm::load_record(settings, "r1");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, record);
    struct stat st;
    EXPECT_NE(::stat((dir / "state/last-id").c_str(), &st), 0);
    EXPECT_TRUE(fake.runner.rendered.empty());
}

}  // namespace
