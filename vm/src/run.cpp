#include "vm/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <type_traits>

#include "support/file.hpp"
#include "vm/cli.hpp"
#include "vm/commands.hpp"
#include "vm/console.hpp"
#include "vm/host.hpp"
#include "vm/runner.hpp"
#include "vm/settings.hpp"

namespace vm {

namespace {

// The hosts of one invocation; a dry run is the recording one. This is the
// one place that looks at DRY_RUN and --dry-run.
struct Hosts {
    Host& real;
    RecordingHost& recording;
    bool dry_run_setting;  // DRY_RUN: every subcommand is a dry run

    // The host of a subcommand whose --dry-run flag is `flag`.
    Host& with_flag(bool flag) { return dry_run_setting || flag ? recording : real; }
};

VmResult<void> dispatch(const VmSettings& settings, const Commands& command, Hosts hosts) {
    return std::visit(
        [&](const auto& args) -> VmResult<void> {
            using Args = std::decay_t<decltype(args)>;
            if constexpr (std::is_same_v<Args, UpArgs>)
                return up(settings, args, hosts.with_flag(args.dry_run));
            // down --all --dry-run still asks libvirt which domains to stop;
            // only DRY_RUN keeps the question from being asked.
            if constexpr (std::is_same_v<Args, DownArgs>)
                return down(settings, args, hosts.with_flag(args.dry_run), hosts.with_flag(false));
            if constexpr (std::is_same_v<Args, ListArgs>)
                return list(settings, args, hosts.with_flag(false));
        },
        command);
}

}  // namespace

int run(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Everything quarro-vm and its children create (the human's state, the
    // working directory, the overlay qemu-img makes, the files sudo installs:
    // sudo keeps a stricter umask than its own) is private unless a mode says
    // otherwise.
    ::umask(077);
    StdConsole console;
    auto cli = parse_command_line(argc, argv);
    if (!cli) {
        console.out(cli.error().out_text);
        console.err(cli.error().err_text);
        return cli.error().status;
    }
    SystemRunner real;
    RecordingRunner recorder(console, real);
    const VmSettings settings = resolve_settings(process_environment, real, ::getuid());
    SystemHost real_host(console, real);
    RecordingHost recording_host(console, recorder);
    const auto result =
        dispatch(settings, cli->command, Hosts{real_host, recording_host, settings.dry_run});
    if (!result) {
        console.err(std::string(k_prefix) + "error: " + result.error().text() + "\n");
        return 1;
    }
    return 0;
}

}  // namespace vm
