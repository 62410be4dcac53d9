// JSON-RPC 2.0 responses as this server writes them: `jsonrpc` "2.0", the
// request's `id`, and either `result` or `error` {code, message} (never `data`).
#pragma once

#include <string>

#include "mcp/json.hpp"
#include "support/result.hpp"

namespace mcp {

enum class ErrorCode : int {
    parse_error = -32700,
    invalid_request = -32600,
    method_not_found = -32601,
    invalid_params = -32602,
    internal_error = -32603,
};

struct RpcError {
    ErrorCode code;
    std::string message;
};

// What a method produces for a request: its result, or an error.
using MethodOutcome = support::Result<Json, RpcError>;

Json success_response(Json id, Json result);
Json error_response(Json id, const RpcError& error);

}  // namespace mcp
