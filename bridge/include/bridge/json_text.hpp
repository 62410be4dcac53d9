// JSON as the bridge reads and writes it (support/json.hpp: compact, object
// members in ascending byte order of their names at every level, non-ASCII
// text as UTF-8), and the descriptions of values its messages and audit
// records show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace bridge {

using support::Json;

// The description of an argument: like support::describe_json, but the empty
// text for a missing member.
std::string describe_argument(const Json* value);

// The first `limit` characters (Unicode scalar values) of `text`; invalid
// UTF-8 is replaced first, so a cut never falls inside a character.
std::string cut_characters(std::string_view text, std::size_t limit);

}  // namespace bridge
