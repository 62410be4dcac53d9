// The seam between the MCP server and the capability bridges: the server hands
// the arguments of an `open_pr` call to a BridgeCaller and gets back either the
// bridge's result object or one failure message for the agent.
#pragma once

#include "mcp/json.hpp"
#include "support/result.hpp"

namespace mcp {

// Success: the bridge's `result` object, unchanged. Failure: the message.
using ToolOutcome = support::Result<Json>;

class BridgeCaller {
public:
    virtual ~BridgeCaller() = default;
    // `arguments` is a JSON object, passed on unchanged.
    virtual ToolOutcome call_tool(const Json& arguments) = 0;
};

}  // namespace mcp
