// The catalogue of tools offered to the agent, in the order they are listed.
#pragma once

#include <span>

#include "types/tool_spec.hpp"

namespace types {

// Never empty; the server takes its instructions from the first element.
std::span<const ToolSpec> tool_catalogue();

// The `open_pr` tool: push a branch of an exported repository and open a pull
// request through the capability bridge.
const ToolSpec& open_pr_tool();

}  // namespace types
