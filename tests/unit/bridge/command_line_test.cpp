/*
 * Checks parse_command_line, which turns the bridge's argument list into one of HelpRequested,
 * VersionRequested, UsageError or BridgeOptions. Help anywhere beats version, and both beat any
 * usage error; otherwise the first problem in argument order is reported. The tests also pin the
 * number syntax for ids and the parent pid, the inline "--name=value" form, the defaults and
 * last-wins repeats. usage_error and accepted unwrap the variant so each case reads as one
 * comparison.
 */
#include "bridge/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bridge::BridgeOptions;
using bridge::HelpRequested;
using bridge::parse_command_line;
using bridge::UsageError;

// Any outcome other than a usage error maps to "<no usage error>", so a case that parses wrongly
// still fails as a readable string mismatch.
std::string usage_error(const std::vector<std::string>& arguments) {
    const auto parsed = parse_command_line(arguments);
    const auto* error = std::get_if<UsageError>(&parsed);
    return error != nullptr ? error->message : "<no usage error>";
}

// Records a failure when the arguments are not accepted, but returns default options instead of
// calling std::get on the wrong alternative, which would throw and abort the rest of the test.
BridgeOptions accepted(const std::vector<std::string>& arguments) {
    const auto parsed = parse_command_line(arguments);
    EXPECT_TRUE(std::holds_alternative<BridgeOptions>(parsed));
    return std::holds_alternative<BridgeOptions>(parsed) ? std::get<BridgeOptions>(parsed)
                                                         : BridgeOptions{};
}

// The three required options with their values. with_required appends to a copy of them, so any
// option repeated in the extra list overrides these values because the last occurrence wins.
const std::vector<std::string> k_required = {"--socket", "/b/bridge-1.sock", "--allow-uid",
                                             "991",      "--allow-gid",      "985"};

std::vector<std::string> with_required(std::vector<std::string> more) {
    std::vector<std::string> all = k_required;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

TEST(BridgeCommandLine, HelpAnywhereWinsBeforeAnythingElse) {
    // The last list puts an invalid --allow-uid value before --help, so help is found before any
    // value is checked.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-h"},
                                                      {"--help"},
                                                      {"--socket", "/x", "--help"},
                                                      {"--fork", "-h"},
                                                      {"--allow-uid", "-5", "--help"}}) {
        EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse_command_line(arguments)));
    }
    // Only the exact words count.
    EXPECT_EQ(usage_error({"--help=yes"}), "unrecognized argument: --help");
}

TEST(BridgeCommandLine, VersionAnywhereWinsAfterHelp) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--version"},
                                                      {"--socket", "/x", "--version"},
                                                      {"--fork", "--version"}}) {
        EXPECT_TRUE(
            std::holds_alternative<bridge::VersionRequested>(parse_command_line(arguments)));
    }
    // With both flags present, help still wins even when --version comes first.
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse_command_line({"--version", "-h"})));
    // An inline value makes the flag unrecognized, and the message names only the text before the
    // "=".
    EXPECT_EQ(usage_error({"--version=1"}), "unrecognized argument: --version");
    // The version line is compared exactly, trailing newline included.
    EXPECT_STREQ(bridge::k_version_line, "quarro-bridge 1.8.0\n");
}

TEST(BridgeCommandLine, UsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Required options are reported in a fixed order: --socket, then --allow-uid, then
    // --allow-gid. Ids must be plain ASCII digits within 32 bits, so 4294967296 (2^32) fails.
    // Parent pids must fit a signed 64-bit value, so 9223372036854775808 (2^63) and
    // -9223372036854775809 fail, as does a hex form.
    const Case cases[] = {
        {{}, "the following argument is required: --socket"},
        {{"--socket", "/s"}, "the following argument is required: --allow-uid"},
        {{"--socket", "/s", "--allow-uid", "1"}, "the following argument is required: --allow-gid"},
        {{"--allow-uid", "1", "--allow-gid", "2"}, "the following argument is required: --socket"},
        {{"--allow-uid", "-5"}, "argument --allow-uid: not a number"},
        {{"--allow-gid", "4294967296"}, "argument --allow-gid: not a number"},
        {{"--allow-uid", ""}, "argument --allow-uid: not a number"},
        {{"--allow-uid", "+"}, "argument --allow-uid: not a number"},
        {{"--allow-uid", "1 "}, "argument --allow-uid: not a number"},
        {{"--allow-uid", "\xff"}, "argument --allow-uid: not a number"},
        {{"--allow-uid", "\xd9\xa1"}, "argument --allow-uid: not a number"},  // Arabic-Indic one
        {{"--parent-pid", "-"}, "argument --parent-pid: not a number"},
        {{"--parent-pid", "9223372036854775808"}, "argument --parent-pid: not a number"},
        {{"--parent-pid", "-9223372036854775809"}, "argument --parent-pid: not a number"},
        {{"--parent-pid", "0x10"}, "argument --parent-pid: not a number"},
        {{"--socket"}, "argument --socket: expected a value"},
        {{"--allow-uid", "1", "--projects-root"}, "argument --projects-root: expected a value"},
        {{"--fork"}, "unrecognized argument: --fork"},
        {{"socket"}, "unrecognized argument: socket"},
        {{"-s", "x"}, "unrecognized argument: -s"},
        {{"--sock=/x"}, "unrecognized argument: --sock"},
        {{"--socket", "/s", "--fork=1"}, "unrecognized argument: --fork"},
        // The first problem in argument order is the one reported.
        {{"--allow-uid", "x", "--fork"}, "argument --allow-uid: not a number"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(usage_error(c.arguments), c.message);
}

TEST(BridgeCommandLine, ValuesAndDefaults) {
    // Only the required options are given here: coding_root takes its built-in default and
    // parent_pid is 0.
    const BridgeOptions plain = accepted(k_required);
    EXPECT_EQ(plain.socket, "/b/bridge-1.sock");
    EXPECT_EQ(plain.allow_uid, 991u);
    EXPECT_EQ(plain.allow_gid, 985u);
    EXPECT_EQ(plain.coding_root, "/var/lib/opencode-agent/coding");
    EXPECT_EQ(plain.parent_pid, 0);

    // A leading "+" and leading zeros are accepted, so "+0004294967295" gives 4294967295, the
    // largest 32-bit value and one below the 4294967296 refused in UsageErrors.
    const BridgeOptions full =
        accepted(with_required({"--projects-root", "/srv/coding/", "--parent-pid", "+4242",
                                "--allow-uid=+0004294967295"}));
    EXPECT_EQ(full.coding_root, "/srv/coding/");  // kept as given
    EXPECT_EQ(full.parent_pid, 4242);
    EXPECT_EQ(full.allow_uid, 4294967295u);

    // parent_pid is signed and takes the whole 64-bit range down to INT64_MIN, and the inline form
    // carries negative numbers such as -1.
    EXPECT_EQ(accepted(with_required({"--parent-pid", "-9223372036854775808"})).parent_pid,
              INT64_MIN);
    EXPECT_EQ(accepted(with_required({"--parent-pid=-1"})).parent_pid, -1);
}

TEST(BridgeCommandLine, InlineValuesAndRepeats) {
    // The next argument is the value, whatever it looks like.
    EXPECT_EQ(accepted({"--socket", "--allow-uid", "--allow-uid", "1", "--allow-gid", "2"}).socket,
              "--allow-uid");
    // Split at the first "=" only; an empty inline value is a value.
    EXPECT_EQ(accepted({"--socket=/a=b", "--allow-uid=1", "--allow-gid=2"}).socket, "/a=b");
    EXPECT_EQ(accepted({"--socket=", "--allow-uid=1", "--allow-gid=2"}).socket, "");
    // The last occurrence wins.
    const BridgeOptions repeated =
        accepted(with_required({"--socket", "/c/bridge-2.sock", "--allow-gid", "7"}));
    // The repeated --socket and --allow-gid come after the required ones, so their values replace
    // "/b/bridge-1.sock" and 985.
    EXPECT_EQ(repeated.socket, "/c/bridge-2.sock");
    EXPECT_EQ(repeated.allow_gid, 7u);
}

}  // namespace
