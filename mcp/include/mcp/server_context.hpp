// What the message handlers need from outside: where the mount table and the
// coding root are, and how tool calls reach a bridge.
#pragma once

#include <string>

#include "mcp/bridge_caller.hpp"

namespace mcp {

struct ResourceContext {
    std::string coding_root;
    std::string mount_table_path;
};

struct ServerContext {
    ResourceContext resources;
    BridgeCaller& bridge;
};

}  // namespace mcp
