#pragma once

namespace cli {

// The whole of `quarro`: returns the process exit status.
int run(int argc, char** argv);

}  // namespace cli
