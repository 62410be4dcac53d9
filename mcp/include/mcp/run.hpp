#pragma once

namespace mcp {

// The whole program: returns the process exit status. Arguments are ignored.
int run(int argc, char** argv);

}  // namespace mcp
