/*
 * Builds the results of the tools/list and tools/call methods. The list comes from the types
 * catalogue. A call is checked in order for object params, the single tool name open_pr and object
 * arguments, each failure being an invalid-params error, before the arguments go to the bridge.
 */
#include "mcp/methods.hpp"
#include "types/catalogue.hpp"

namespace mcp {
namespace {

const RpcError k_params_not_object{ErrorCode::invalid_params, "params must be an object"};
const RpcError k_unknown_tool{ErrorCode::invalid_params, "unknown tool"};
const RpcError k_arguments_not_object{ErrorCode::invalid_params, "arguments must be an object"};

constexpr std::string_view k_open_pr = "open_pr";

// Wraps a bridge failure as a tool result with isError set, so the caller receives it as content
// rather than as a JSON-RPC error.
Json failed_tool_result(const std::string& message) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})},
                {"isError", true}};
}

}  // namespace

Json tools_list_result() {
    Json tools = Json::array();
    for (const types::ToolSpec& spec : types::tool_catalogue()) {
        tools.push_back(Json{{"name", spec.name},
                             {"description", spec.description},
                             {"inputSchema", spec.input_schema()},
                             {"annotations", spec.annotations()}});
    }
    return Json{{"tools", std::move(tools)}};
}

MethodOutcome tools_call(const Json& request, BridgeCaller& bridge) {
    const Json* params = support::find_member(request, "params");
    if (params == nullptr || !params->is_object()) return support::fail(k_params_not_object);
    const Json* name = support::find_member(*params, "name");
    // A missing or non-string name counts as an unknown tool, as does any name other than open_pr.
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>() != k_open_pr) {
        return support::fail(k_unknown_tool);
    }
    const Json* arguments = support::find_member(*params, "arguments");
    if (arguments == nullptr || !arguments->is_object()) {
        return support::fail(k_arguments_not_object);
    }
    ToolOutcome outcome = bridge.call_tool(*arguments);
    if (!outcome.ok()) return failed_tool_result(outcome.error().message);
    return std::move(outcome).value();
}

}  // namespace mcp
