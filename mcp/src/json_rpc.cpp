/*
 * Builds JSON-RPC 2.0 response objects; the id is echoed back as given, and an error carries only
 * its numeric code and its message.
 */
#include "mcp/json_rpc.hpp"

#include <utility>

namespace mcp {

Json success_response(Json id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

Json error_response(Json id, const RpcError& error) {
    return Json{{"jsonrpc", "2.0"},
                {"id", std::move(id)},
                {"error", {{"code", static_cast<int>(error.code)}, {"message", error.message}}}};
}

}  // namespace mcp
