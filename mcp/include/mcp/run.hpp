#pragma once

namespace mcp {

inline constexpr char k_version_line[] = "quarro-mcp 1.8.0\n";

// The whole program: returns the process exit status. `quarro-mcp --version`
// prints the version line; any other arguments are ignored.
int run(int argc, char** argv);

}  // namespace mcp
