// The server reads and writes JSON through the one adapter of
// support/json.hpp; its value type is named here for the mcp namespace.
#pragma once

#include "support/json.hpp"

namespace mcp {

using support::Json;

}  // namespace mcp
