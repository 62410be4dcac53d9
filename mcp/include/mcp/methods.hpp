// The answers of the individual methods. Each takes the whole request object
// (a JSON object that has an `id`) and reads its `params` itself.
#pragma once

#include "mcp/json.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/server_context.hpp"

namespace mcp {

// "initialize": protocol version negotiation, capabilities, server info and the
// server instructions.
Json initialize_result(const Json& request);

// "tools/list": the tool catalogue.
Json tools_list_result();

// "tools/call": checks params, name and arguments, then asks the bridges. A
// failed call is a result with `isError` true, not an error.
MethodOutcome tools_call(const Json& request, BridgeCaller& bridge);

// "resources/list": the one resource descriptor.
Json resources_list_result();

// "resources/read": the live exports, read afresh from the mount table.
MethodOutcome resources_read(const Json& request, const ResourceContext& context);

}  // namespace mcp
