/*
 * Tests parse_command, the top-level argument dispatcher, through a single table. describe turns a
 * usage error into stop, its exit status and its message. It renders each parsed command
 * alternative with the operands it carries. One string comparison per case therefore checks both
 * which command was chosen and what it holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argument_cases.hpp"
#include "cli/command.hpp"

namespace {

using cli::ParsedCommand;

// A compact description of a parse: the command and its operands, or the
// usage error's status and text.
std::string describe(const std::vector<std::string>& args) {
    const auto parsed = cli::parse_command(args);
    if (!parsed)
        return "stop " + std::to_string(parsed.error().status) + ": " + parsed.error().message;
    // The branches are picked at compile time from the variant's alternative. An alternative not
    // named above is printed as version.
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cli::DefaultCommand>)
                return c.bridge == cli::BridgeMode::on ? "default bridge" : "default";
            else if constexpr (std::is_same_v<T, cli::ListCommand>)
                return "list";
            else if constexpr (std::is_same_v<T, cli::UnmountCommand>)
                return c.project ? "unmount " + *c.project : "unmount";
            else if constexpr (std::is_same_v<T, cli::BusyHoldersCommand>)
                return "busy " + c.target;
            else if constexpr (std::is_same_v<T, cli::BridgeDirCommand>)
                return "bridge-dir " + c.request.parent + " " + c.request.name + " " +
                       std::to_string(c.request.owner) + " " + std::to_string(c.request.group);
            else if constexpr (std::is_same_v<T, cli::MountExportCommand>)
                return "mount-export " + c.request.host_directory + " " + c.request.target_parent +
                       " " + c.request.target_name;
            else if constexpr (std::is_same_v<T, cli::UnmountExportCommand>)
                return std::string(c.request.lazy ? "unmount-export -l " : "unmount-export ") +
                       c.request.parent + " " + c.request.name;
            else if constexpr (std::is_same_v<T, cli::VmCommand> ||
                               std::is_same_v<T, cli::OpencodeCommand>) {
                // Each argument is bracketed so that empty strings and spaces stay visible.
                std::string out = std::is_same_v<T, cli::VmCommand> ? "vm" : "opencode";
                for (const auto& a : c.args)
                    out += " [" + a + "]";
                return out;
            } else if constexpr (std::is_same_v<T, cli::DoctorCommand>)
                return c.format == cli::DoctorFormat::json ? "doctor json" : "doctor";
            else if constexpr (std::is_same_v<T, cli::HelpCommand>)
                return "help";
            else
                return "version";
        },
        *parsed);
}

using Case = ArgumentCase;

// The shared ending of every unexpected-argument message, which starts with the offending argument
// in backquotes.
const std::string k_unexpected_tail =
    "` \u2014 `quarro` takes only its own flags\n"
    "quarro: use `quarro opencode ...` to run the OpenCode CLI as opencode-agent\n";

// At the top level, help wins wherever it appears, even after --version. Otherwise --version ends
// parsing, so trailing junk is ignored. --bridge may repeat but cannot be followed by a
// subcommand. --unmount, even after --bridge, gets its own message. Any other word is unexpected,
// including an empty one, upper case and --json. Bytes such as \xff are printed as \x escapes.
TEST(ParseCommand, FollowsTheDispatchRules) {
    // Within a subcommand, -h or --help reached before any error gives help, so unmount a --help
    // still fails on its second project, and list rejects even -V. __busy-holders ignores operands
    // after its target and accepts a relative one. The double-underscore commands never treat
    // --help as help. Every usage error exits with status 2.
    const std::vector<Case> cases = {
        {{}, "default"},
        {{"--bridge"}, "default bridge"},
        {{"--bridge", "--bridge"}, "default bridge"},
        {{"--help"}, "help"},
        {{"-h"}, "help"},
        {{"--version"}, "version"},
        {{"-V"}, "version"},
        {{"--help", "list"}, "help"},
        {{"--bridge", "--version"}, "version"},
        {{"--version", "--help"}, "help"},
        {{"--version", "junk"}, "version"},
        {{"list"}, "list"},
        {{"list", "--help"}, "help"},
        {{"list", "-h"}, "help"},
        {{"list", "x"}, "stop 2: quarro: `quarro list` takes no arguments\n"},
        {{"list", "-V"}, "stop 2: quarro: `quarro list` takes no arguments\n"},
        {{"unmount"}, "unmount"},
        {{"unmount", "app"}, "unmount app"},
        {{"unmount", "-h", "extra"}, "help"},
        {{"unmount", "--help"}, "help"},
        {{"unmount", "a", "b"}, "stop 2: quarro: `quarro unmount` takes at most one project\n"},
        {{"unmount", "a", "--help"},
         "stop 2: quarro: `quarro unmount` takes at most one project\n"},
        {{"__busy-holders"}, "stop 2: quarro: __busy-holders requires a target\n"},
        {{"__busy-holders", "/x", "/y"}, "busy /x"},
        {{"__busy-holders", "rel"}, "busy rel"},
        {{"__mount-export", "/h/app", "/c/app", "b:1:1:1"}, "mount-export /h/app /c app"},
        {{"__mount-export", "/h/app", "/c/app"},
         "stop 2: quarro: __mount-export: takes exactly <host directory> <agent-side path> "
         "<idmap option>\n"},
        {{"__mount-export", "/h/app", "/c/..", "b:1:1:1"},
         "stop 2: quarro: __mount-export: the agent-side path must be an absolute path "
         "without . or .. components\n"},
        {{"__mount-export", "--help"},
         "stop 2: quarro: __mount-export: takes exactly <host directory> <agent-side path> "
         "<idmap option>\n"},
        {{"__unmount-export", "-l", "/c/app"}, "unmount-export -l /c app"},
        {{"__unmount-export", "/c/app", "/etc"},
         "stop 2: quarro: __unmount-export: takes exactly [-l] <agent-side path>\n"},
        {{"__bridge-dir", "/c/.bridges", "0", "985"}, "bridge-dir /c .bridges 0 985"},
        {{"__bridge-dir", "/c/.bridges", "root", "985"},
         "stop 2: quarro: __bridge-dir: the owner uid and the gid must be decimal ids\n"},
        {{"doctor"}, "doctor"},
        {{"doctor", "--json"}, "doctor json"},
        {{"doctor", "--help"}, "help"},
        {{"doctor", "-h", "x"}, "help"},
        {{"doctor", "--json", "--json"}, "stop 2: quarro: `quarro doctor` takes only `--json`\n"},
        {{"doctor", "-j"}, "stop 2: quarro: `quarro doctor` takes only `--json`\n"},
        {{"doctor", "--JSON"}, "stop 2: quarro: `quarro doctor` takes only `--json`\n"},
        {{"--json"}, "stop 2: quarro: unexpected argument `--json" + k_unexpected_tail},
        {{"vm"}, "vm"},
        {{"vm", "up", "--x"}, "vm [up] [--x]"},
        {{"opencode"}, "opencode"},
        {{"opencode", "run", "-m", "x"}, "opencode [run] [-m] [x]"},
        {{"--unmount"},
         "stop 2: quarro: `--unmount` is now the `quarro unmount [project]` subcommand\n"},
        {{"--bridge", "--unmount"},
         "stop 2: quarro: `--unmount` is now the `quarro unmount [project]` subcommand\n"},
        {{"foo", "--help"}, "stop 2: quarro: unexpected argument `foo" + k_unexpected_tail},
        {{"--bridge", "list"}, "stop 2: quarro: unexpected argument `list" + k_unexpected_tail},
        {{"-x"}, "stop 2: quarro: unexpected argument `-x" + k_unexpected_tail},
        {{""}, "stop 2: quarro: unexpected argument `" + k_unexpected_tail},
        {{"LIST"}, "stop 2: quarro: unexpected argument `LIST" + k_unexpected_tail},
        {{"li\xffst"}, "stop 2: quarro: unexpected argument `li\\xffst" + k_unexpected_tail},
        {{"--bridge", "\xc3"}, "stop 2: quarro: unexpected argument `\\xc3" + k_unexpected_tail},
    };
    expect_descriptions(cases, describe);
}

}  // namespace
