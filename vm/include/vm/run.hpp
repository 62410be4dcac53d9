#pragma once

namespace vm {

// The whole of `quarro-vm`: returns the process exit status.
int run(int argc, char** argv);

}  // namespace vm
