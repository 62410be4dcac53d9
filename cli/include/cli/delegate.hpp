// The two commands that hand over to another program: the VM manager and the
// agent's OpenCode CLI.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace cli {

inline constexpr char k_vm_variable[] = "QUARRO_VM";
inline constexpr char k_default_vm_program[] = "/usr/bin/quarro-vm";

// The release build of the VM manager in a source tree, named in the
// not-found message.
inline constexpr char k_vm_build_command[] =
    "cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release && "
    "cmake --build build/release --target quarro-vm";

// The VM manager's path: QUARRO_VM when set (any value), else the default.
std::string vm_program_path();

// True when the path, links followed, is a regular file with at least one of
// its three execute bits set.
bool is_executable_file(const std::string& path);

// The VM manager with the arguments, or "--help" when there are none. A path
// without a slash is run from the current directory, never looked up on PATH,
// so that what was checked is what runs.
support::ProcessSpec vm_command(const std::string& path, const std::vector<std::string>& args);

// sudo -u opencode-agent -H -- opencode <args or --help>, in the agent's home.
support::ProcessSpec opencode_command(const std::string& home,
                                      const std::vector<std::string>& args);

}  // namespace cli
