// The capability bridge that `quarro --bridge` starts for the length of the
// chat: its directories under the coding root and its launch.
//
// Seam: the launch itself (the bridge directories made through quarro's root step,
// the program lookup, setsid --fork) belongs to the bridge's own work and is
// not part of this build yet; bridge_launch.cpp is the one file that replaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The bridge program: QUARRO_BRIDGE when set, else /usr/bin/quarro-bridge.
std::string bridge_program();

// setsid on PATH, relative entries (the empty one included) taken from the
// current directory.
std::optional<std::string> find_setsid();

// <coding root>/.bridges/<effective uid>.
std::string bridge_dir_for(std::string_view coding_root);

// True when <coding root>/.bridges (root, agent gid, 0750) and the bridge
// directory (the human, agent gid, 0750) are in place. Reports its own
// problems on standard error.
bool prepare_bridge_dirs(std::string_view coding_root, std::uint32_t agent_gid);

// Starts quarro-bridge for this process's pid, or says why not ("... —
// open_pr disabled"). Never fatal.
void launch_bridge(std::string_view bridge_directory, std::string_view coding_root,
                   std::uint32_t agent_uid, std::uint32_t agent_gid);

}  // namespace cli
