/*
 * Checks how vm::resolve_settings builds a VmSettings value from environment variables, a command
 * runner and a real user ID. Every test goes through the local resolve helpers. They expose an Env
 * map as the lookup callback and default to UID 1000 and a FakeRunner with no scripted replies.
 * The case tables pin the parsing rules: empty or non-UTF-8 text values fall back to defaults,
 * path values keep raw bytes, and port numbers are clamped to 16 bits. The agent home comes from
 * getent unless VM_AGENT_HOME is set, and the FakeRunner records each rendered command so tests
 * can check what ran.
 */
#include "vm/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vm_test_support.hpp"

namespace {

using vm_test::exits;
using vm_test::FakeRunner;
using Env = std::map<std::string, std::string>;

// Turns the map into the lookup callback that resolve_settings expects. A missing key gives
// nullopt, so an unset variable stays distinct from one set to the empty string.
vm::VmSettings resolve(const Env& env, FakeRunner& runner, uid_t uid = 1000) {
    return vm::resolve_settings(
        [&](const std::string& name) -> std::optional<std::string> {
            const auto found = env.find(name);
            if (found == env.end()) return std::nullopt;
            return found->second;
        },
        runner, uid);
}

// Gives each call a fresh FakeRunner with no replies, for tests that never inspect commands. With
// no reply, the getent lookup ends in the fallback agent home, as DefaultsWithOnlyHome shows.
vm::VmSettings resolve(const Env& env) {
    FakeRunner runner;
    return resolve(env, runner);
}

// These bytes are not valid UTF-8. They show which variables are read as text, where the value is
// rejected, and which are read as paths, where the bytes are kept.
const std::string k_not_utf8 = "\xff\xfe";

TEST(Settings, DefaultsWithOnlyHome) {
    FakeRunner runner;
    const auto s = resolve({{"HOME", "/home/u"}}, runner);
    EXPECT_EQ(s.root, "/var/lib/opencode-vm");
    EXPECT_EQ(s.images_dir, "/var/lib/opencode-vm/images");
    EXPECT_EQ(s.runs_dir, "/var/lib/opencode-vm/runs");
    EXPECT_EQ(s.base_image, "/var/lib/opencode-vm/images/base.qcow2");
    EXPECT_EQ(s.libvirt_uri, "qemu:///system");
    EXPECT_EQ(s.qemu_user, "libvirt-qemu");
    EXPECT_EQ(s.domain_prefix, "opencode-vm");
    EXPECT_EQ(s.base_url,
              "https://cloud.debian.org/images/cloud/trixie/20261103-2651/"
              "debian-13-genericcloud-amd64-20261103-2651.qcow2");
    // The default hash is only checked for shape: 128 lowercase hex characters, which is the hex
    // length of a SHA-512 digest.
    EXPECT_EQ(s.base_sha512.size(), 128u);
    EXPECT_EQ(s.base_sha512.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s.state_dir, "/home/u/.local/state/opencode-vm");
    EXPECT_EQ(s.agent_user, "opencode-agent");
    EXPECT_EQ(s.agent_home, "/var/lib/opencode-agent/home");
    EXPECT_EQ(s.agent_vm_dir, "/var/lib/opencode-agent/home/.ssh/opencode-vm");
    EXPECT_EQ(s.base_size, 341180416u);
    EXPECT_EQ(s.ssh_port, 4097);
    EXPECT_EQ(s.ssh_port_max, 4197);
    EXPECT_FALSE(s.dry_run);
    EXPECT_TRUE(s.use_sudo);
    // The agent's home was looked up with getent, without sudo.
    ASSERT_EQ(runner.rendered.size(), 1u);
    EXPECT_EQ(runner.rendered[0], "getent passwd opencode-agent");
}

// use_sudo follows only the uid argument: 0 turns it off and 1 turns it on. The same runner is
// reused across both calls.
TEST(Settings, RealUidZeroMeansNoSudo) {
    FakeRunner runner;
    EXPECT_FALSE(resolve({}, runner, 0).use_sudo);
    EXPECT_TRUE(resolve({}, runner, 1).use_sudo);
}

struct StateCase {
    const char* name;
    Env env;
    std::string expected;
};

// Precedence for the state directory is a non-empty VM_STATE used as is, then XDG_STATE_HOME plus
// a subdirectory, then HOME plus .local/state and the same subdirectory. A missing or empty HOME
// is replaced by ".". The trailing slash in "/x/" is not doubled, and an empty value counts as
// unset at each level.
TEST(Settings, StateDirectory) {
    const std::vector<StateCase> cases = {
        {"VM_STATE wins", {{"VM_STATE", "/s"}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/s"},
        {"empty VM_STATE is unset", {{"VM_STATE", ""}, {"XDG_STATE_HOME", "/x"}}, "/x/opencode-vm"},
        {"XDG before HOME", {{"XDG_STATE_HOME", "/x/"}, {"HOME", "/h"}}, "/x/opencode-vm"},
        {"empty XDG is unset",
         {{"XDG_STATE_HOME", ""}, {"HOME", "/h"}},
         "/h/.local/state/opencode-vm"},
        {"no HOME", {}, "./.local/state/opencode-vm"},
        {"empty HOME", {{"HOME", ""}}, "./.local/state/opencode-vm"},
        {"paths are raw bytes", {{"VM_STATE", "/s" + k_not_utf8}}, "/s" + k_not_utf8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve(c.env).state_dir, c.expected) << c.name;
}

struct PortCase {
    const char* name;
    Env env;
    std::uint16_t start;
    std::uint16_t max;
};

// The start port defaults to 4097 and the max to start + 100, capped at 65535: 65500 gives 65535,
// and 65435 is the last start that reaches exactly 65535. A max below the start is raised to the
// start. Parsed values above 16 bits clamp to 65535, up to 18446744073709551615, but
// 18446744073709551616 fails to parse and gives the default. Only an optional plus sign followed
// by digits is accepted. Everything else falls back to the default, while "0" is accepted and
// gives 0..100.
TEST(Settings, PortRange) {
    const std::vector<PortCase> cases = {
        {"default", {}, 4097, 4197},
        {"start near the top", {{"VM_SSH_PORT", "65500"}}, 65500, 65535},
        {"start 65435 is the last full span", {{"VM_SSH_PORT", "65435"}}, 65435, 65535},
        {"max below start is raised",
         {{"VM_SSH_PORT", "5000"}, {"VM_SSH_PORT_MAX", "4000"}},
         5000,
         5000},
        {"start beyond 16 bits", {{"VM_SSH_PORT", "70000"}}, 65535, 65535},
        {"max beyond 16 bits", {{"VM_SSH_PORT_MAX", "99999"}}, 4097, 65535},
        {"plus sign", {{"VM_SSH_PORT", "+4200"}}, 4200, 4300},
        {"minus", {{"VM_SSH_PORT", "-1"}}, 4097, 4197},
        {"letters", {{"VM_SSH_PORT", "abc"}}, 4097, 4197},
        {"lone plus", {{"VM_SSH_PORT", "+"}}, 4097, 4197},
        {"inner space", {{"VM_SSH_PORT", "42 00"}}, 4097, 4197},
        {"overflows 64 bits", {{"VM_SSH_PORT", "18446744073709551616"}}, 4097, 4197},
        {"largest 64-bit value", {{"VM_SSH_PORT", "18446744073709551615"}}, 65535, 65535},
        {"not UTF-8", {{"VM_SSH_PORT", "40" + k_not_utf8}}, 4097, 4197},
        {"empty", {{"VM_SSH_PORT", ""}}, 4097, 4197},
        {"zero passes here", {{"VM_SSH_PORT", "0"}}, 0, 100},
        {"explicit max", {{"VM_SSH_PORT", "5000"}, {"VM_SSH_PORT_MAX", "5005"}}, 5000, 5005},
    };
    // Each case uses a fresh runner through the one-argument resolve, so no case sees another
    // case's commands.
    for (const auto& c : cases) {
        const auto s = resolve(c.env);
        EXPECT_EQ(s.ssh_port, c.start) << c.name;
        EXPECT_EQ(s.ssh_port_max, c.max) << c.name;
    }
}

// VM_BASE_SIZE keeps the same digit rules over the full 64-bit range. A leading plus is accepted,
// a decimal point falls back to the default, and the largest 64-bit value is kept without
// clamping.
TEST(Settings, BaseSize) {
    EXPECT_EQ(resolve({{"VM_BASE_SIZE", "+1024"}}).base_size, 1024u);
    EXPECT_EQ(resolve({{"VM_BASE_SIZE", "1.5"}}).base_size, 341180416u);
    EXPECT_EQ(resolve({{"VM_BASE_SIZE", "18446744073709551615"}}).base_size, 18446744073709551615u);
}

// DRY_RUN is true only for the exact lowercase words 1, on, yes and true. Different case,
// surrounding spaces, other words, empty, non-UTF-8 and unset all give false.
TEST(Settings, DryRunWords) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1", true},   {"on", true}, {"yes", true},  {"true", true},      {"TRUE", false},
        {"On", false}, {"0", false}, {"off", false}, {" 1", false},       {"1 ", false},
        {"y", false},  {"", false},  {"no", false},  {k_not_utf8, false},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(resolve({{"DRY_RUN", value}}).dry_run, expected) << "'" << value << "'";
    EXPECT_FALSE(resolve({}).dry_run);
}

// Only the exact text "qemu" selects DomainType::qemu. Uppercase, padded, other, empty, non-UTF-8
// and unset values all give kvm.
TEST(Settings, DomainType) {
    using vm::DomainType;
    const std::vector<std::pair<std::string, DomainType>> cases = {
        {"qemu", DomainType::qemu}, {"kvm", DomainType::kvm},      {"QEMU", DomainType::kvm},
        {" qemu", DomainType::kvm}, {"qemu ", DomainType::kvm},    {"tcg", DomainType::kvm},
        {"", DomainType::kvm},      {k_not_utf8, DomainType::kvm},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(resolve({{"VM_DOMAIN_TYPE", value}}).domain_type, expected)
            << "'" << value << "'";
    EXPECT_EQ(resolve({}).domain_type, DomainType::kvm);
}

// Each text variable replaces its default word for word, so the two-character uppercase "AB" is
// accepted as the hash without checks. VM_ROOT also feeds the derived base_image path.
TEST(Settings, TextVariables) {
    const auto s = resolve({{"LIBVIRT_URI", "qemu:///session"},
                            {"VM_QEMU_USER", "qemu"},
                            {"VM_DOMAIN_PREFIX", "t"},
                            {"VM_BASE_URL", "http://127.0.0.1:8/b.qcow2"},
                            {"VM_BASE_SHA512", "AB"},
                            {"VM_AGENT_USER", "agent2"},
                            {"VM_ROOT", "/r"}});
    EXPECT_EQ(s.libvirt_uri, "qemu:///session");
    EXPECT_EQ(s.qemu_user, "qemu");
    EXPECT_EQ(s.domain_prefix, "t");
    EXPECT_EQ(s.base_url, "http://127.0.0.1:8/b.qcow2");
    EXPECT_EQ(s.base_sha512, "AB");
    EXPECT_EQ(s.agent_user, "agent2");
    EXPECT_EQ(s.base_image, "/r/images/base.qcow2");

    // Not UTF-8, or empty: the default.
    for (const std::string& bad : {k_not_utf8, std::string()}) {
        const auto d = resolve({{"LIBVIRT_URI", bad},
                                {"VM_QEMU_USER", bad},
                                {"VM_DOMAIN_PREFIX", bad},
                                {"VM_AGENT_USER", bad}});
        EXPECT_EQ(d.libvirt_uri, "qemu:///system");
        EXPECT_EQ(d.qemu_user, "libvirt-qemu");
        EXPECT_EQ(d.domain_prefix, "opencode-vm");
        EXPECT_EQ(d.agent_user, "opencode-agent");
    }
    // VM_ROOT is a path: raw bytes are kept.
    EXPECT_EQ(resolve({{"VM_ROOT", "/r" + k_not_utf8}}).runs_dir, "/r" + k_not_utf8 + "/runs");
}

// getent is the reply the FakeRunner gives to the getent command. expected is the agent home that
// should result from it.
struct HomeCase {
    const char* name;
    vm_test::Reply getent;
    std::string expected;
};

// The home is the sixth colon-separated field of the first output line, and a seventh field is not
// required. Fewer than six fields, an empty sixth field, no output, a non-zero exit or a missing
// program all give the fallback. agent_vm_dir appends the same ssh subpath to whichever home was
// chosen.
TEST(Settings, AgentHomeFromGetent) {
    const std::string fallback = "/var/lib/opencode-agent/home";
    const std::vector<HomeCase> cases = {
        {"home field", exits(0, "opencode-agent:x:998:998::/srv/agent:/usr/sbin/nologin\n"),
         "/srv/agent"},
        {"six fields only", exits(0, "a:x:1:1:g:/home/a"), "/home/a"},
        {"only the first line counts", exits(0, "a:x:1:1:g:/one:/bin/sh\nb:x:2:2:g:/two:/x\n"),
         "/one"},
        {"empty home field", exits(0, "a:x:1:1:g::/bin/sh\n"), fallback},
        {"too few fields", exits(0, "a:x:1:1:g\n"), fallback},
        {"no output", exits(0), fallback},
        {"getent fails", exits(2, "a:x:1:1:g:/home/a:/bin/sh\n"), fallback},
        {"getent missing", vm_test::missing_program(), fallback},
    };
    for (const auto& c : cases) {
        FakeRunner runner;
        // Replies are keyed by the exact rendered command line, so the key must name the default
        // agent user that resolve_settings asks for.
        runner.replies["getent passwd opencode-agent"] = c.getent;
        const auto s = resolve({}, runner);
        EXPECT_EQ(s.agent_home, c.expected) << c.name;
        EXPECT_EQ(s.agent_vm_dir, c.expected + "/.ssh/opencode-vm") << c.name;
    }
}

// A non-empty VM_AGENT_HOME is used directly and no command runs at all, even though VM_AGENT_USER
// names a different user.
TEST(Settings, AgentHomeVariableSkipsGetent) {
    FakeRunner runner;
    const auto s = resolve({{"VM_AGENT_HOME", "/a/home"}, {"VM_AGENT_USER", "bob"}}, runner);
    EXPECT_EQ(s.agent_home, "/a/home");
    EXPECT_EQ(s.agent_vm_dir, "/a/home/.ssh/opencode-vm");
    EXPECT_TRUE(runner.rendered.empty());

    // An empty VM_AGENT_HOME is unset: getent asks for the configured user.
    FakeRunner asked;
    // The key names bob, which shows that getent is asked about the configured agent user rather
    // than the default one.
    asked.replies["getent passwd bob"] = exits(0, "bob:x:1:1::/home/bob:/bin/sh\n");
    EXPECT_EQ(resolve({{"VM_AGENT_HOME", ""}, {"VM_AGENT_USER", "bob"}}, asked).agent_home,
              "/home/bob");
}

}  // namespace
