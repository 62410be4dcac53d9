/*
 * Turns one input line into at most one output line. Blank lines are ignored, lines that do not
 * parse get a parse error with a null id, arrays are handled as batches, and anything else goes to
 * dispatch_message. No output means nothing is written back, as for notifications.
 */
#include "mcp/line_handler.hpp"

#include "mcp/json_rpc.hpp"

namespace mcp {
namespace {

// Space, tab, line feed, form feed and carriage return; not the vertical tab.
bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// Each batch element is dispatched on its own; an empty array, or a batch made only of
// notifications, yields no response at all.
std::optional<Json> handle_batch(const Json& batch, ServerContext& context) {
    Json responses = Json::array();
    for (const Json& element : batch) {
        if (auto response = dispatch_message(element, context)) {
            responses.push_back(std::move(*response));
        }
    }
    if (responses.empty()) return std::nullopt;
    return responses;
}

}  // namespace

std::string too_large_response_line() {
    return support::write_json(
        error_response(nullptr, {ErrorCode::parse_error, "request too large"}));
}

std::optional<std::string> handle_line(std::string_view line, ServerContext& context) {
    if (is_blank(line)) return std::nullopt;
    const auto message = support::parse_json(line);
    if (!message) {
        return support::write_json(
            error_response(nullptr, {ErrorCode::parse_error, "parse error"}));
    }
    const std::optional<Json> response =
        message->is_array() ? handle_batch(*message, context) : dispatch_message(*message, context);
    if (!response) return std::nullopt;
    return support::write_json(*response);
}

}  // namespace mcp
