#include "vm/run.hpp"

#include <csignal>
#include <cstdio>

namespace vm {

int run(int, char**) {
    std::signal(SIGPIPE, SIG_IGN);
    std::fputs("quarro vm: error: not implemented yet\n", stderr);
    return 1;
}

}  // namespace vm
