/*
 * A minimal entry point. It answers -V or --version, found anywhere in the arguments, with the
 * version line and status 0. For any other input it says the command is not implemented and
 * returns 1.
 */
#include "cli/run.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>

namespace cli {

int run(int argc, char** argv) {
    // Ignoring SIGPIPE turns a write to a closed pipe into an error instead of a fatal signal.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-V" || arg == "--version") {
            std::fputs("quarro 1.8.0\n", stdout);
            return 0;
        }
    }
    std::fputs("quarro: not implemented yet\n", stderr);
    return 1;
}

}  // namespace cli
