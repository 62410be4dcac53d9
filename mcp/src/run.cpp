#include "mcp/run.hpp"

#include <csignal>
#include <cstdio>

namespace mcp {

int run(int, char**) {
    std::signal(SIGPIPE, SIG_IGN);
    std::fputs("quarro-mcp: not implemented yet\n", stderr);
    return 1;
}

}  // namespace mcp
