// What one bridge's answer line means for a tool call, and the message when no
// bridge decided.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/bridge_caller.hpp"

namespace mcp {

// The bridge does not serve the repository; the caller tries the next bridge.
struct NotExported {
    std::string message;
};

// The bridge decided the call: its result object, or the failure message.
struct Decided {
    ToolOutcome outcome;
};

using BridgeVerdict = std::variant<NotExported, Decided>;

// Reads an answer line (raw bytes, invalid UTF-8 replaced by U+FFFD).
BridgeVerdict interpret_bridge_answer(std::string_view line);

// Reads a parsed answer object.
BridgeVerdict interpret_bridge_object(const Json& answer);

// The failure message after every bridge was tried without a decision.
std::string undecided_message(std::size_t transport_failures,
                              const std::vector<std::string>& not_exported_messages);

}  // namespace mcp
