// Finding the bridge sockets that `quarro` placed in the bridges directory.
#pragma once

#include <string>
#include <vector>

namespace mcp {

// The sockets whose names end in ".sock", directly in `directory` or in one of
// its subdirectories (not deeper), sorted in component order. Symbolic links
// are never followed, neither to a directory nor to a socket. An unreadable or
// missing directory, or entry, contributes nothing.
std::vector<std::string> find_bridge_sockets(const std::string& directory);

}  // namespace mcp
