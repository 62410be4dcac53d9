// How bridge answers are read: the text of a JSON value and its truthiness.
#pragma once

#include <string>

#include "mcp/json.hpp"

namespace mcp {

// A string unchanged; null "None"; true "True", false "False"; a number, list
// or object its compact JSON text.
std::string json_text(const Json& value);

// Not truthy: false, null, the number 0 (integer or floating point), and an
// empty string, list or object. Everything else is truthy.
bool is_truthy(const Json& value);

}  // namespace mcp
