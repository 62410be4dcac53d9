/*
 * The program entry point. It collects the arguments after the program name, parses them into a
 * command variant and runs the matching handler. A parse failure is reported as a Stop instead,
 * and either way the result becomes the exit status. Both streams are flushed before that status
 * is returned.
 */
#include "cli/run.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/usage.hpp"

namespace cli {
namespace {

// Combines several lambdas into one callable, so that std::visit can pick the lambda by the type
// of the variant alternative.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// Writes the text exactly as given, with no newline added. The usage and version texts carry their
// own line ends.
void print_raw(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Each alternative of ParsedCommand has exactly one lambda here. Adding an alternative without its
// handler makes std::visit fail to compile.
int carry_out(const ParsedCommand& command) {
    return std::visit(
        Overloaded{
            [](const DefaultCommand& c) { return run_export(c.bridge, c.origin); },
            [](const ListCommand&) { return run_list(); },
            [](const UnmountCommand& c) { return run_unmount(c.project); },
            [](const BusyHoldersCommand& c) { return run_busy_holders(c.target); },
            [](const MountExportCommand& c) { return run_mount_export(c.request); },
            [](const BridgeDirCommand& c) { return run_bridge_dir(c.request); },
            [](const UnmountExportCommand& c) { return run_unmount_export(c.request); },
            [](const VmCommand& c) { return run_vm(c.args); },
            [](const OpencodeCommand& c) { return run_opencode(c.args); },
            [](const DoctorCommand& c) { return run_doctor(c.format); },
            [](const HelpCommand&) {
                print_raw(usage_text());
                return k_exit_success;
            },
            [](const VersionCommand&) {
                print_raw(k_version_line);
                return k_exit_success;
            },
        },
        command);
}

}  // namespace

// The message already carries its "quarro: " prefix and its newline, so it is written unchanged. A
// Stop with an empty message, such as a child's nonzero exit, prints nothing and only sets the
// status.
int report(const Stop& stop) {
    warn_raw(stop.message);
    return stop.status;
}

int report(const support::Result<void, Stop>& outcome) {
    return outcome ? k_exit_success : report(outcome.error());
}

int run(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of killing the
    // process, so the exit status is still returned.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    auto parsed = parse_command(args);
    const int status = parsed ? carry_out(*parsed) : report(parsed.error());
    // Every command ends here: both streams flushed, then the status.
    flush_output();
    return status;
}

}  // namespace cli
