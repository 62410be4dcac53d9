/*
 * Tests the host probes that run commands through a `FakeRunner`: sudo validation, privileged
 * `test` and `cat`, `getent` lookups, the libvirt socket checks, the PATH search in
 * `find_program`, and the exact ssh invocation used to reach the guest. The runner records every
 * command it is handed in rendered and structured form and answers from `replies`. A command with
 * no reply behaves like a missing program, failing with a "No such file or directory" error.
 */
#include "vm/host_checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vm_test_support.hpp"

namespace {

using vm_test::exits;
using vm_test::FakeRunner;

// Settings for a non-root user, so the probes go through `sudo`.
vm::VmSettings user_settings() {
    auto s = vm_test::settings_in("/t");
    s.use_sudo = true;
    return s;
}

TEST(ValidateSudo, Outcomes) {
    auto root = user_settings();
    root.use_sudo = false;
    // As root, nothing is run at all; `validate_sudo` succeeds without asking sudo.
    FakeRunner as_root;
    EXPECT_TRUE(vm::validate_sudo(as_root, root).ok());
    EXPECT_TRUE(as_root.rendered.empty());

    FakeRunner works;
    works.replies["sudo -v"] = exits(0);
    EXPECT_TRUE(vm::validate_sudo(works, user_settings()).ok());
    EXPECT_EQ(works.rendered, std::vector<std::string>{"sudo -v"});

    FakeRunner refuses;
    refuses.replies["sudo -v"] = exits(1);
    const auto refused = vm::validate_sudo(refuses, user_settings());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "sudo is not usable");

    // With no reply for `sudo -v`, the error message is the rendered command, and `text()` appends
    // the OS error.
    FakeRunner missing;
    const auto absent = vm::validate_sudo(missing, user_settings());
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().message, "sudo -v");
    EXPECT_EQ(absent.error().text(), "sudo -v: No such file or directory (os error 2)");
}

TEST(PrivilegedProbes, CommandsAndResults) {
    FakeRunner runner;
    runner.replies["sudo test -f /h/.ssh/config"] = exits(0);
    runner.replies["sudo cat /h/.ssh/config"] = exits(0, "Host x\n");
    runner.replies["sudo cat /h/missing"] = exits(1, "", "cat: /h/missing: No such file\n");
    runner.replies["getent group kvm"] = exits(0, "kvm:x:104:\n");
    const auto s = user_settings();
    EXPECT_TRUE(vm::privileged_test(runner, s, "-f", "/h/.ssh/config"));
    // `-r` has no reply, and a command that cannot run counts as a false test rather than an
    // error.
    EXPECT_FALSE(vm::privileged_test(runner, s, "-r", "/h/.ssh/config"));
    const auto text = vm::privileged_cat(runner, s, "/h/.ssh/config");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "Host x\n");
    const auto failed = vm::privileged_cat(runner, s, "/h/missing");
    ASSERT_FALSE(failed.ok());
    // The failure text includes the rendered command, the exit status and stderr with its trailing
    // newline dropped.
    EXPECT_EQ(failed.error().text(),
              "sudo cat /h/missing failed (exit status: 1): cat: /h/missing: No such file");
    EXPECT_TRUE(vm::getent_exists(runner, {"group", "kvm"}));
    EXPECT_FALSE(vm::getent_exists(runner, {"passwd", "libvirt-qemu"}));
}

// Checks is-enabled and then is-active for libvirtd.socket, then the same pair for
// virqemud.socket, stopping at the first query that exits 0.
TEST(LibvirtSocket, TriesFourQueriesInOrder) {
    FakeRunner none;
    EXPECT_FALSE(vm::libvirt_socket_enabled(none));
    EXPECT_EQ(none.rendered, (std::vector<std::string>{
                                 "systemctl is-enabled --quiet libvirtd.socket",
                                 "systemctl is-active --quiet libvirtd.socket",
                                 "systemctl is-enabled --quiet virtqemud.socket",
                                 "systemctl is-active --quiet virtqemud.socket",
                             }));
    FakeRunner third;
    third.replies["systemctl is-enabled --quiet virtqemud.socket"] = exits(0);
    EXPECT_TRUE(vm::libvirt_socket_enabled(third));
    // The third query succeeds, so the fourth is never run.
    EXPECT_EQ(third.rendered.size(), 3u);
    for (const auto& command : third.commands)
        EXPECT_EQ(command.program, "systemctl");
}

TEST(FindProgram, Table) {
    harness::TempDir dir;
    const std::string bin = dir / "bin";
    const std::string other = dir / "other";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    vm_test::write_text(bin + "/tool", "#!/bin/sh\n");
    ::chmod((bin + "/tool").c_str(), 0755);
    vm_test::write_text(bin + "/group-only", "");
    ::chmod((bin + "/group-only").c_str(), 0610);
    vm_test::write_text(bin + "/plain-file", "");
    ::chmod((bin + "/plain-file").c_str(), 0644);
    ASSERT_EQ(::mkdir((bin + "/a-dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("tool", (other + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (other + "/dangling").c_str()), 0);
    // The search list puts `other` before `bin`, so names are looked up in `other` first.
    const std::optional<std::string> path = other + ":" + bin;

    struct Case {
        std::string name;
        bool found;
    };
    const std::vector<Case> cases = {
        {"tool", true},
        {"group-only", true},
        {"plain-file", false},
        {"a-dir", false},
        {"absent", false},
        {"link", false},  // the link's target is relative to other/, where no
                          // tool is
        {"dangling", false},
        {bin + "/tool", true},
        {bin + "/plain-file", false},
        {bin, false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vm::find_program(c.name, path), c.found) << c.name;

    ASSERT_EQ(::symlink((bin + "/tool").c_str(), (other + "/abs-link").c_str()), 0);
    EXPECT_TRUE(vm::find_program("abs-link", path));
    // Without a search path nothing is found. With only `other` on it, `tool` in `bin` is not
    // reachable.
    EXPECT_FALSE(vm::find_program("tool", std::nullopt));
    EXPECT_FALSE(vm::find_program("tool", std::string(other)));
}

TEST(SshToGuest, ExactArgumentsAndNothingOfTheHumans) {
    FakeRunner runner;
    // The trailing space lets the identity and port arguments be appended straight after the
    // options.
    const std::string options =
        "ssh -F /dev/null -a -x -o ClearAllForwardings=yes -o IdentityAgent=none "
        "-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o LogLevel=ERROR -o ConnectTimeout=3 -o IdentitiesOnly=yes ";
    const std::string expected =
        options +
        "-i /s/keys/a/id_ed25519 -p 4100 agent@127.0.0.1 'timeout 240 cloud-init status --wait "
        ">/dev/null 2>&1 || true'";
    // The remote command is passed as a single argument, so rendering quotes it once as a whole.
    runner.replies[expected] = exits(255);
    const auto status = vm::ssh_to_guest(
        runner, "/s/keys/a/id_ed25519", 4100,
        {"timeout 240 cloud-init status --wait >/dev/null 2>&1 || true"}, std::chrono::seconds(7));
    ASSERT_TRUE(status.ok());
    // The status is returned in wait() encoding, where the exit code sits in the high byte: 255 <<
    // 8 is 65280.
    EXPECT_EQ(*status, 255 << 8);
    ASSERT_EQ(runner.commands.size(), 1u);
    const vm::Command& sent = runner.commands[0];
    EXPECT_TRUE(sent.environment.empty());
    EXPECT_TRUE(sent.detached) << "no terminal for the guest";
    EXPECT_FALSE(sent.input.has_value());
    EXPECT_EQ(sent.time_limit, std::chrono::seconds(7));
    EXPECT_EQ(sent.args.back(), "timeout 240 cloud-init status --wait >/dev/null 2>&1 || true");

    FakeRunner missing;
    // Spawn failure text is the full rendered ssh command followed by the OS error.
    const auto failed = vm::ssh_to_guest(missing, "/k", 1, {"true"}, std::chrono::seconds(1));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(),
              options + "-i /k -p 1 agent@127.0.0.1 true: No such file or directory (os error 2)");
}

}  // namespace
