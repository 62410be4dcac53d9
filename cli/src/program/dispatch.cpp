/*
 * Turns the argument list after the program name into one ParsedCommand or a usage Stop. The first
 * argument picks the command: first the double-underscore internal steps, then list, unmount,
 * doctor, vm and opencode. Anything else, flags included, goes through parse_flags. list, unmount
 * and doctor check their own operands, and a help flag as their first operand wins over those
 * checks.
 */
#include <string_view>

#include "cli/command.hpp"
#include "cli/path_bytes.hpp"
#include "cli/usage.hpp"
#include "names/shared_names.hpp"

namespace cli {
namespace {

// Byte equality: a string that is not valid UTF-8 cannot equal these ASCII
// keywords, so no separate validity check is needed.
bool is(const std::string& arg, std::string_view keyword) {
    return arg == keyword;
}

bool is_help(const std::string& arg) {
    return is(arg, "-h") || is(arg, "--help");
}

// The list must not be empty; each caller has already read its first element.
std::vector<std::string> rest_of(const std::vector<std::string>& args) {
    return {args.begin() + 1, args.end()};
}

Stop usage_error(std::string text) {
    // Every parse error exits with k_exit_usage.
    return Stop{std::move(text), k_exit_usage};
}

// Step 3 and 4: the flag walk, which stops at the first element that is not
// one of our flags.
support::Result<ParsedCommand, Stop> parse_flags(const std::vector<std::string>& args) {
    bool help = false;
    bool version = false;
    bool bridge = false;
    bool accept_origin = false;
    const std::string* leftover = nullptr;
    // Flags may come in any order and may repeat, but the walk ends at the first unknown element,
    // so "x --help" never sees the help flag while "--help x" shows help.
    for (const std::string& arg : args) {
        if (is_help(arg)) {
            help = true;
        } else if (is(arg, "-V") || is(arg, "--version")) {
            version = true;
        } else if (is(arg, "--bridge")) {
            bridge = true;
        } else if (is(arg, "--accept-origin")) {
            accept_origin = true;
        } else {
            leftover = &arg;
            break;
        }
    }
    // Help beats version, and both beat the --accept-origin check and any leftover argument.
    if (help) return ParsedCommand{HelpCommand{}};
    if (version) return ParsedCommand{VersionCommand{}};
    if (accept_origin && !bridge)
        return support::fail(
            usage_error("quarro: `--accept-origin` is only meaningful with `--bridge`\n"));
    if (leftover == nullptr)
        return ParsedCommand{
            DefaultCommand{bridge ? BridgeMode::on : BridgeMode::off,
                           accept_origin ? OriginAcceptance::accept : OriginAcceptance::keep}};
    // The --unmount flag gets its own message pointing at the unmount subcommand.
    if (is(*leftover, "--unmount"))
        return support::fail(
            usage_error("quarro: `--unmount` is now the `quarro unmount [project]` subcommand\n"));
    return support::fail(
        usage_error("quarro: unexpected argument `" + display(*leftover) +
                    "` \u2014 `quarro` takes only its own flags\n"
                    "quarro: use `quarro opencode ...` to run the OpenCode CLI as " +
                    std::string(names::k_agent_user) + "\n"));
}

}  // namespace

support::Result<ParsedCommand, Stop> parse_command(const std::vector<std::string>& args) {
    // No arguments at all gives the default command with default settings.
    if (args.empty()) return ParsedCommand{DefaultCommand{}};
    const std::string& first = args.front();
    if (is(first, "__busy-holders")) {
        if (args.size() < 2)
            return support::fail(usage_error("quarro: __busy-holders requires a target\n"));
        // Only the element right after the keyword is taken as the target.
        return ParsedCommand{BusyHoldersCommand{args[1]}};
    }
    if (is(first, "__mount-export")) {
        auto request = parse_mount_export_request(rest_of(args));
        if (!request)
            return support::fail(usage_error("quarro: __mount-export: " + request.error() + "\n"));
        return ParsedCommand{MountExportCommand{std::move(*request)}};
    }
    if (is(first, "__bridge-dir")) {
        auto request = parse_bridge_dir_request(rest_of(args));
        if (!request)
            return support::fail(usage_error("quarro: __bridge-dir: " + request.error() + "\n"));
        return ParsedCommand{BridgeDirCommand{std::move(*request)}};
    }
    if (is(first, "__unmount-export")) {
        auto request = parse_unmount_export_request(rest_of(args));
        if (!request)
            return support::fail(
                usage_error("quarro: __unmount-export: " + request.error() + "\n"));
        return ParsedCommand{UnmountExportCommand{std::move(*request)}};
    }
    if (is(first, "list")) {
        if (args.size() > 1) {
            // Help is recognised only as the first operand, and any other operand is an error.
            if (is_help(args[1])) return ParsedCommand{HelpCommand{}};
            return support::fail(usage_error("quarro: `quarro list` takes no arguments\n"));
        }
        return ParsedCommand{ListCommand{}};
    }
    if (is(first, "unmount")) {
        // The help check comes before the operand count.
        if (args.size() > 1 && is_help(args[1])) return ParsedCommand{HelpCommand{}};
        if (args.size() > 2)
            return support::fail(
                usage_error("quarro: `quarro unmount` takes at most one project\n"));
        UnmountCommand command;
        // Without an operand, project stays empty and the current directory decides the target.
        if (args.size() == 2) command.project = args[1];
        return ParsedCommand{std::move(command)};
    }
    if (is(first, "doctor")) {
        if (args.size() > 1 && is_help(args[1])) return ParsedCommand{HelpCommand{}};
        // --json is accepted only as the sole operand, so "doctor --json x" is an error.
        if (args.size() == 2 && is(args[1], "--json"))
            return ParsedCommand{DoctorCommand{DoctorFormat::json}};
        if (args.size() > 1)
            return support::fail(usage_error("quarro: `quarro doctor` takes only `--json`\n"));
        return ParsedCommand{DoctorCommand{}};
    }
    // vm and opencode pass everything after their name on unchanged, help flags included.
    if (is(first, "vm")) return ParsedCommand{VmCommand{rest_of(args)}};
    if (is(first, "opencode")) return ParsedCommand{OpencodeCommand{rest_of(args)}};
    // Anything else goes through the flag walk, including a first element that is a flag.
    return parse_flags(args);
}

}  // namespace cli
