// The one adapter around the JSON library: reading never throws and refuses
// what is not exactly one JSON value; writing puts object members in
// ascending byte order of their names at every level (objects are
// std::map-backed, and std::string compares bytes as unsigned char).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace support {

using Json = nlohmann::json;

// Deeper nesting of arrays and objects is refused as unparsable: the library
// writes, copies and compares values recursively, so an unbounded depth from
// outside would exhaust the stack. Real messages nest a few levels.
inline constexpr std::size_t k_max_json_depth = 128;

// Why a text was refused: the reason in the library's words, without its
// bracketed identifier ("parse error at line 1, column 4: syntax error ..."),
// and, for a text that is not JSON, how many bytes had been read when reading
// stopped (absent for a value JSON allows but the library cannot hold, such as
// a number out of range).
struct JsonError {
    std::string reason;
    std::optional<std::size_t> byte;
};

// Exactly one JSON value, with only JSON whitespace around it. Refused when
// the text is not JSON (a byte order mark or a NUL byte anywhere included),
// is not valid UTF-8 inside its strings, or nests arrays and objects deeper
// than k_max_json_depth.
Result<Json, JsonError> parse_json(std::string_view text);

enum class JsonLayout {
    compact,   // no white space at all
    indented,  // two spaces per level, one member or element per line
};

// The text of `value`. Never fails: a string that is not valid UTF-8 is
// written with U+FFFD in place of each invalid sequence.
std::string write_json(const Json& value, JsonLayout layout = JsonLayout::compact);

// The text of `value`, refusing strings that are not valid UTF-8; the error is
// the library's reason, without its bracketed identifier.
Result<std::string> write_json_strict(const Json& value, JsonLayout layout = JsonLayout::compact);

// The member `name` of `object`, or null when `object` is not an object or
// lacks it.
const Json* find_member(const Json& object, std::string_view name);

// How a value reads in a message: a string's own text, None for null (or a
// missing value), True or False for a boolean, the compact JSON text of
// anything else.
std::string describe_json(const Json* value);

}  // namespace support
