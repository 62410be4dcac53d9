#include "vm/run.hpp"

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

VmResult<void> dispatch(const VmSettings& settings, const Commands& command, Host& host) {
    return std::visit(
        [&](const auto& args) -> VmResult<void> {
            using Args = std::decay_t<decltype(args)>;
            if constexpr (std::is_same_v<Args, UpArgs>) return up(settings, args, host);
            if constexpr (std::is_same_v<Args, DownArgs>) return down(settings, args, host);
            if constexpr (std::is_same_v<Args, ListArgs>) return list(settings, args, host);
        },
        command);
}

}  // namespace

int run(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    StdConsole console;
    auto cli = parse_command_line(argc, argv);
    if (!cli) {
        console.out(cli.error().out_text);
        console.err(cli.error().err_text);
        return cli.error().status;
    }
    SystemRunner real;
    DryRunRunner dry_run(console);
    const VmSettings settings = resolve_settings(process_environment, real, ::getuid());
    Host host(console, real, dry_run);
    const auto result = dispatch(settings, cli->command, host);
    if (!result) {
        console.err(std::string(k_prefix) + "error: " + result.error().text() + "\n");
        return 1;
    }
    return 0;
}

}  // namespace vm
