#include "bridge/run.hpp"

#include <csignal>
#include <cstdio>

namespace bridge {

int run(int, char**) {
    std::signal(SIGPIPE, SIG_IGN);
    std::fputs("quarro-bridge: not implemented yet\n", stderr);
    return 1;
}

}  // namespace bridge
