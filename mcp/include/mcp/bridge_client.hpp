// The bridge client: offers an `open_pr` call to every bridge socket in turn
// until one decides it.
#pragma once

#include "mcp/bridge_caller.hpp"
#include "mcp/bridge_settings.hpp"

namespace mcp {

// Discovers the sockets afresh, sends each the request line in component order
// and interprets the answers: a not-exported answer or a transport failure
// moves on to the next socket, any other answer decides the call.
ToolOutcome call_bridge_tool(const BridgeSettings& settings, const Json& arguments);

// The request line sent to a bridge, line feed included.
support::Result<std::string> bridge_request_line(const Json& arguments);

// The real BridgeCaller: bridges reached over their unix sockets.
class SocketBridgeCaller final : public BridgeCaller {
public:
    explicit SocketBridgeCaller(BridgeSettings settings) : settings_(std::move(settings)) {}
    ToolOutcome call_tool(const Json& arguments) override {
        return call_bridge_tool(settings_, arguments);
    }

private:
    BridgeSettings settings_;
};

}  // namespace mcp
