// One input line in, at most one output line out: JSON parsing, batches and
// the dispatch of each message. Nothing here reads or writes a descriptor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mcp/json.hpp"
#include "mcp/server_context.hpp"

namespace mcp {

// The response line (without its line feed) for one complete input line, or
// absent when nothing is to be written: a blank line, a notification, a batch
// without responses.
std::optional<std::string> handle_line(std::string_view line, ServerContext& context);

// The response line for an input line that was longer than the limit.
std::string too_large_response_line();

// The response to one message, or absent for a notification.
std::optional<Json> dispatch_message(const Json& message, ServerContext& context);

}  // namespace mcp
