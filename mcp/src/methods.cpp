/*
 * Routes each request object to its handler through the fixed table k_methods, and wraps the
 * handler's outcome in a success or error response carrying the request's id. dispatch_message
 * rejects anything that is not an object, silently drops messages without an id, and answers
 * unknown or non-string methods with method_not_found. Handlers get the whole request and the
 * server context; tools/call uses the bridge from it and resources/read the resource paths.
 */
#include "mcp/methods.hpp"

#include <array>
#include <string_view>

#include "mcp/line_handler.hpp"

namespace mcp {
namespace {

using Handler = MethodOutcome (*)(const Json& request, ServerContext& context);

// Lookup is a linear scan in table order, so the first entry with a matching name wins.
struct Method {
    std::string_view name;
    Handler handler;  // null: never answered, even with an `id`
};

// ping answers with an empty object and prompts/list with an empty prompt list, so neither can
// fail.
const std::array<Method, 8> k_methods{{
    {"initialize",
     [](const Json& r, ServerContext&) { return MethodOutcome(initialize_result(r)); }},
    {"ping", [](const Json&, ServerContext&) { return MethodOutcome(Json::object()); }},
    {"tools/list", [](const Json&, ServerContext&) { return MethodOutcome(tools_list_result()); }},
    {"tools/call", [](const Json& r, ServerContext& c) { return tools_call(r, c.bridge); }},
    {"prompts/list",
     [](const Json&, ServerContext&) {
         return MethodOutcome(Json{{"prompts", Json::array()}});
     }},
    {"resources/list",
     [](const Json&, ServerContext&) { return MethodOutcome(resources_list_result()); }},
    {"resources/read",
     [](const Json& r, ServerContext& c) { return resources_read(r, c.resources); }},
    {"notifications/initialized", nullptr},
}};

// A string method is quoted, e.g. "foo" gives "method not found: 'foo'"; a missing method reads
// None, and any other JSON value is written out, e.g. 42 gives "method not found: 42".
RpcError method_not_found(const Json* method) {
    if (method == nullptr) return {ErrorCode::method_not_found, "method not found: None"};
    if (method->is_string()) {
        return {ErrorCode::method_not_found,
                "method not found: '" + method->get_ref<const std::string&>() + "'"};
    }
    return {ErrorCode::method_not_found, "method not found: " + support::write_json(*method)};
}

}  // namespace

std::optional<Json> dispatch_message(const Json& message, ServerContext& context) {
    if (!message.is_object()) {
        // A message that is not an object has no readable id, so the error goes out with a null
        // id.
        return error_response(nullptr, {ErrorCode::invalid_request, "invalid request"});
    }
    // A notification is dropped before its method is even looked at.
    const Json* id = support::find_member(message, "id");
    if (id == nullptr) return std::nullopt;
    const Json* method = support::find_member(message, "method");
    if (method == nullptr || !method->is_string()) {
        return error_response(*id, method_not_found(method));
    }
    const std::string& name = method->get_ref<const std::string&>();
    for (const Method& entry : k_methods) {
        if (entry.name != name) continue;
        // notifications/initialized gets no response even when it carries an id.
        if (entry.handler == nullptr) return std::nullopt;
        MethodOutcome outcome = entry.handler(message, context);
        // A handler error becomes an error response carrying the request's own id.
        if (!outcome.ok()) return error_response(*id, outcome.error());
        return success_response(*id, std::move(outcome).value());
    }
    return error_response(*id, method_not_found(method));
}

}  // namespace mcp
