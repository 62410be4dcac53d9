// The one place where nlohmann::json's exceptions are caught and turned into
// values.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vm {

// Parses a complete JSON text. The error is the parser's own message.
support::Result<nlohmann::json, std::string> parse_json(std::string_view text);

// Two-space indented JSON; members come out sorted by name because
// nlohmann::json keeps objects in a std::map. No trailing newline.
support::Result<std::string, std::string> pretty_json(const nlohmann::json& value);

}  // namespace vm
