#pragma once

namespace mcp {

// The whole program: returns the process exit status.
int run(int argc, char** argv);

}  // namespace mcp
