#include "mcp/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "mcp/bridge_client.hpp"
#include "mcp/server_loop.hpp"
#include "names/shared_names.hpp"
#include "policy/mount_table.hpp"

namespace mcp {
namespace {

// A standard descriptor that is closed would be taken by the next descriptor
// opened (a bridge socket could become standard output); /dev/null holds it.
void occupy_closed_standard_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

}  // namespace

int run(int argc, char** argv) {
    // A reader that went away shows up as a broken-pipe write error.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::fputs(k_version_line, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    occupy_closed_standard_fds();

    SocketBridgeCaller bridge(bridge_settings_from_environment());
    ServerContext context{
        ResourceContext{std::string(names::k_coding_root), policy::k_self_mountinfo}, bridge};
    auto ended = serve(STDIN_FILENO, STDOUT_FILENO, context);
    if (ended.ok()) return 0;
    std::fprintf(stderr, "quarro-mcp: %s\n", ended.error().message().c_str());
    return 1;
}

}  // namespace mcp
