// JSON as the bridge writes it: compact, object members in ascending byte order
// of their names at every level, non-ASCII text as UTF-8. nlohmann's exceptions
// stay inside this adapter.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

using Json = nlohmann::json;

// The deepest nesting of arrays and objects parse_json accepts. Copying and
// writing a value recurse once per level, so an outside value nested deeper
// could exhaust the stack; real requests nest four levels.
inline constexpr std::size_t k_max_json_depth = 512;

// Parses exactly one JSON value (white space around it allowed); absent when
// the bytes are anything else or nest deeper than k_max_json_depth.
std::optional<Json> parse_json(std::string_view bytes);

// The nesting depth of arrays and objects in well-formed JSON text (for other
// text, a number that parse_json does not rely on).
std::size_t json_nesting_depth(std::string_view bytes);

// The compact text of `value` with sorted members.
std::string compact_json(const Json& value);

// The description of a value: its text for a string, None for null (or a
// missing value), True or False for a boolean, compact JSON otherwise.
std::string describe_value(const Json* value);

// The description of an argument: like describe_value, but the empty text for
// a missing member.
std::string describe_argument(const Json* value);

// The first `limit` characters (Unicode scalar values) of `text`; invalid
// UTF-8 is replaced first, so a cut never falls inside a character.
std::string cut_characters(std::string_view text, std::size_t limit);

}  // namespace bridge
