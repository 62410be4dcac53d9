// A tool the MCP server offers: fixed, compiled-in data.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace types {

struct ToolSpec {
    std::string_view name;
    std::string_view description;
    // The server instructions sent in the "initialize" result.
    std::string_view instructions;
    // Build a fresh JSON value on every call; nothing is cached.
    nlohmann::json (*input_schema)();
    nlohmann::json (*annotations)();
};

}  // namespace types
