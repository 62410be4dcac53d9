/*
 * Tests how `vm::Command` values are built and rendered as shell text. `shell_quote` leaves words
 * made of a fixed set of characters unquoted and wraps anything else in single quotes.
 * `render_command` joins the program and its quoted arguments and leaves out the environment and
 * input. The builders (`plain`, `privileged`, `as_user`, `virsh_command`) add `sudo` or `sudo -u`
 * only when settings ask for it, and `virsh_command` also pins the C locale.
 */
#include "vm/command.hpp"

#include <gtest/gtest.h>

#include "vm_test_support.hpp"

namespace {

using vm::Command;

// Settings rooted at "/t" with only the sudo switch changed. The builders read `use_sudo` and
// `libvirt_uri` from them.
vm::VmSettings with_sudo(bool use_sudo) {
    vm::VmSettings s = vm_test::settings_in("/t");
    s.use_sudo = use_sudo;
    return s;
}

// Letters, digits and the characters in @%_+=:,.-/ stay bare. Anything else, including the empty
// string, `~` and `*`, is wrapped in single quotes. An embedded quote becomes '\'' (close, escaped
// quote, reopen), so "it's" turns into 'it'\''s'.
TEST(ShellQuote, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/var/lib/opencode-vm/runs/20261103-140509-a1b2/run.qcow2",
         "/var/lib/opencode-vm/runs/20261103-140509-a1b2/run.qcow2"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"a b", "'a b'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"@%_+=:,.-/", "@%_+=:,.-/"},
        {"ABCxyz019", "ABCxyz019"},
        {"$HOME", "'$HOME'"},
        {"a;b", "'a;b'"},
        {"*", "'*'"},
        {"~", "'~'"},
        {"tab\there", "'tab\there'"},
        {"line\nbreak", "'line\nbreak'"},
        {"'", "''\\'''"},
        {"''", "''\\'''\\'''"},
        {"\"", "'\"'"},
        {"a\\b", "'a\\b'"},
        {"--opt=value", "--opt=value"},
    };
    for (const auto& [text, quoted] : cases)
        EXPECT_EQ(vm::shell_quote(text), quoted) << text;
}

TEST(RenderCommand, QuotesEachPartAndHidesEnvironment) {
    // The environment and input are set here only to show that rendering omits them. The empty
    // argument still appears as ''.
    Command command = vm::plain("prog", {"", "it's", "/x y", "plain"});
    command.environment = {{"LC_ALL", "C"}};
    command.input = "not shown";
    EXPECT_EQ(vm::render_command(command), "prog '' 'it'\\''s' '/x y' plain");
    EXPECT_EQ(vm::render_command(vm::plain("/usr/bin/true", {})), "/usr/bin/true");
}

TEST(RenderCommand, InvalidUtf8IsShownAsReplacementCharacters) {
    // The literal is split so that the `\xff` escape cannot absorb the following `b`, since a hex
    // escape consumes every hex digit after it. The expected string is split for the same reason.
    const Command command = vm::plain("cat", {"/tmp/a\xff"
                                              "b"});
    EXPECT_EQ(vm::render_command(command),
              "cat '/tmp/a\xef\xbf\xbd"
              "b'");
}

struct BuilderCase {
    const char* name;
    bool use_sudo;
    Command built;
    std::string rendered;
};

TEST(Builders, WithAndWithoutSudo) {
    const auto user = with_sudo(true);
    const auto root = with_sudo(false);
    // With `use_sudo` false, `privileged` drops the `sudo` prefix and `as_user` drops the whole
    // `-u` account switch, so the tool runs directly. `plain` ignores the setting entirely.
    const std::vector<BuilderCase> cases = {
        {"plain as user", true, vm::plain("curl", {"-fL", "u"}), "curl -fL u"},
        {"plain as root", false, vm::plain("curl", {"-fL", "u"}), "curl -fL u"},
        {"privileged as user", true, vm::privileged(user, "install", {"-d", "-m", "0755", "/x"}),
         "sudo install -d -m 0755 /x"},
        {"privileged as root", false, vm::privileged(root, "install", {"-d", "-m", "0755", "/x"}),
         "install -d -m 0755 /x"},
        {"as_user as user", true,
         vm::as_user(user, "libvirt-qemu", "qemu-img", {"create", "-q", "/r/run.qcow2", "40G"}),
         "sudo -u libvirt-qemu qemu-img create -q /r/run.qcow2 40G"},
        {"as_user as root", false,
         vm::as_user(root, "libvirt-qemu", "qemu-img", {"create", "-q", "/r/run.qcow2", "40G"}),
         "qemu-img create -q /r/run.qcow2 40G"},
        {"virsh as user", true, vm::virsh_command(user, {"list", "--all", "--name"}),
         "sudo virsh -c qemu:///system list --all --name"},
        {"virsh as root", false, vm::virsh_command(root, {"domstate", "opencode-vm-a"}),
         "virsh -c qemu:///system domstate opencode-vm-a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vm::render_command(c.built), c.rendered) << c.name;
}

// Only virsh commands carry `LC_ALL=C`, with or without sudo. Its output is parsed, so it must not
// be localized.
TEST(Builders, VirshRunsInTheCLocaleOthersKeepTheEnvironment) {
    const auto user = with_sudo(true);
    const std::vector<std::pair<std::string, std::string>> c_locale = {{"LC_ALL", "C"}};
    EXPECT_EQ(vm::virsh_command(user, {"version"}).environment, c_locale);
    EXPECT_EQ(vm::virsh_command(with_sudo(false), {"version"}).environment, c_locale);
    EXPECT_TRUE(vm::privileged(user, "rm", {"-f", "/x"}).environment.empty());
    EXPECT_TRUE(vm::plain("ss", {"-ltn"}).environment.empty());

    auto custom = user;
    custom.libvirt_uri = "qemu:///session";
    // The connection URI comes from the settings. Under sudo, `virsh` becomes the first argument
    // of `sudo` rather than the program.
    const Command virsh = vm::virsh_command(custom, {"start", "d"});
    EXPECT_EQ(virsh.program, "sudo");
    EXPECT_EQ(virsh.args,
              (std::vector<std::string>{"virsh", "-c", "qemu:///session", "start", "d"}));
}

}  // namespace
