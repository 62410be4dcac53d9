/*
 * Sends one open_pr tool call to the bridges found in the bridges directory, one socket at a time
 * in the order find_bridge_sockets returns, until one decides. Each socket gets its own exchange.
 * Transport failures and not-exported answers move on to the next socket, while an oversized
 * answer or any decided verdict ends the loop at once. If no bridge decides, undecided_message
 * explains why.
 */
#include "mcp/bridge_client.hpp"

#include <string>
#include <vector>

#include "mcp/bridge_answer.hpp"
#include "mcp/bridge_connection.hpp"
#include "mcp/socket_discovery.hpp"

namespace mcp {

// The request is fixed to id 1 and the tool name open_pr; only the arguments vary. Strict encoding
// fails on invalid UTF-8 in the arguments instead of replacing it, and the line feed frames the
// request for the bridge.
support::Result<std::string> bridge_request_line(const Json& arguments) {
    const Json request{{"id", 1},
                       {"jsonrpc", "2.0"},
                       {"method", "tools/call"},
                       {"params", {{"arguments", arguments}, {"name", "open_pr"}}}};
    auto text = support::write_json_strict(request);
    if (!text.ok()) return text;
    text->push_back('\n');
    return text;
}

ToolOutcome call_bridge_tool(const BridgeSettings& settings, const Json& arguments) {
    const std::vector<std::string> sockets = find_bridge_sockets(settings.bridges_directory);
    if (sockets.empty()) {
        return support::fail_message(
            "no quarro bridge for this session — run `quarro` from the project checkout to "
            "expose it");
    }
    std::vector<std::string> not_exported;
    std::size_t transport_failures = 0;
    for (const std::string& socket : sockets) {
        auto request = bridge_request_line(arguments);
        if (!request.ok()) {
            return support::fail_message("could not encode the request: " +
                                         request.error().message);
        }
        auto answer = exchange_with_bridge(socket, *request, settings);
        if (!answer.ok()) {
            // An oversized answer stops the search instead of trying another bridge.
            if (answer.error() == ExchangeFailure::too_large) {
                return support::fail_message("quarro bridge response is too large");
            }
            ++transport_failures;
            continue;
        }
        BridgeVerdict verdict = interpret_bridge_answer(*answer);
        if (auto* passed = std::get_if<NotExported>(&verdict)) {
            not_exported.push_back(std::move(passed->message));
            continue;
        }
        return std::move(std::get<Decided>(verdict).outcome);
    }
    return support::fail_message(undecided_message(transport_failures, not_exported));
}

}  // namespace mcp
