/*
 * Runs the bridge program from argv to exit status. It parses the command line, answers help,
 * version or usage errors, builds the configuration with start_up, resolves the state directory,
 * wires ProtocolHooks to open_pr, the audit descriptor and log_text, and hands control to serve.
 * The exit status is 0 on success, 2 on a usage error and 1 on any other failure, including a
 * failed stdout flush.
 */
#include "bridge/run.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "bridge/command_line.hpp"
#include "bridge/config.hpp"
#include "bridge/daemon.hpp"
#include "bridge/git_files.hpp"
#include "bridge/log.hpp"
#include "bridge/open_pr.hpp"
#include "bridge/protocol.hpp"
#include "bridge/runner.hpp"

namespace bridge {
namespace {

void fatal(const std::string& message) {
    log_text("quarro-bridge: " + message + "\n");
}

}  // namespace

int run(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a closed pipe returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // Skips argv[0] when it exists; argc of 0 yields an empty argument list.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedCommandLine parsed = parse_command_line(arguments);
    if (std::holds_alternative<HelpRequested>(parsed)) {
        std::fputs(k_usage, stdout);
        std::fputs("\n", stdout);
        // Help only succeeds if stdout actually flushes; a closed or full stdout yields exit
        // status 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (std::holds_alternative<VersionRequested>(parsed)) {
        std::fputs(k_version_line, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (const auto* usage = std::get_if<UsageError>(&parsed)) {
        log_text("quarro-bridge: " + usage->message + "\n" + k_usage + "\n");
        return 2;
    }
    auto config = start_up(std::get<BridgeOptions>(parsed));
    if (!config) {
        fatal(config.error().message);
        return 1;
    }

    const auto state_dir = bridge_state_path();
    if (!state_dir) {
        fatal("HOME must be an absolute path (the bridge keeps its repositories below it)");
        return 1;
    }
    SystemRunner runner;
    // gh runs with the state directory as its working directory, through run_gh.
    runner.gh_directory = *state_dir;
    const OpenPrContext context{config->coding_root,
                                config->bridge_uid,
                                config->origins_dir.get(),
                                config->mount_table_path,
                                &runner,
                                *state_dir};
    ProtocolHooks hooks;
    // These lambdas capture context and config by reference. That is valid only because serve
    // returns before run's locals are destroyed.
    hooks.open_pr = [&](const Json& arguments_object) {
        return open_pr(arguments_object, context);
    };
    hooks.audit = [&](const Json& record) { write_audit_record(config->audit_log.get(), record); };
    hooks.log = log_text;
    if (auto served = serve(*config, hooks); !served) {
        fatal(served.error().message);
        return 1;
    }
    return 0;
}

}  // namespace bridge
