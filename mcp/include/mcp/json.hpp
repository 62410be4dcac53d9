// The one adapter around the JSON library: parsing never throws, writing is
// compact with object members in ascending byte order at every level (objects
// are std::map-backed, and std::string compares bytes as unsigned char).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace mcp {

using Json = nlohmann::json;

// Deeper nesting is refused as unparsable: the library writes, copies and
// compares values recursively, so an unbounded depth from outside would
// exhaust the stack.
inline constexpr std::size_t k_max_json_depth = 128;

// Exactly one JSON value, with only JSON whitespace around it. Absent when the
// text is not JSON (a byte order mark included), is not valid UTF-8 inside its
// strings, or nests arrays and objects deeper than k_max_json_depth.
std::optional<Json> parse_json(std::string_view text);

// Compact text. Never fails: a string that is not valid UTF-8 is written with
// U+FFFD in place of each invalid sequence.
std::string dump_json(const Json& value);

// Compact text, refusing strings that are not valid UTF-8; the error is the
// library's own description.
support::Result<std::string> encode_json(const Json& value);

// The member `name` of `object`, or null when `object` is not an object or
// lacks it.
const Json* find_member(const Json& object, std::string_view name);

}  // namespace mcp
