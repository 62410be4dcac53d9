// How a bridge answer's isError is read: the truthiness of a JSON value.
#pragma once

#include "mcp/json.hpp"

namespace mcp {

// Not truthy: false, null, the number 0 (integer or floating point), and an
// empty string, list or object. Everything else is truthy.
bool is_truthy(const Json& value);

}  // namespace mcp
