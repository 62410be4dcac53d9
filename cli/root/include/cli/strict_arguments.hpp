// Pieces of the strict argument readers of the root steps: arguments that
// come from the human's side of sudo are taken only in the exact shapes
// `quarro` writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// Absolute, free of NUL bytes, and without "." or ".." components, so that
// the path names exactly the directories it spells.
bool is_plain_absolute(std::string_view path);

// A decimal id in canonical form (no sign, no leading zero) below 2^32 - 1,
// the value that stands for "no id".
std::optional<std::uint32_t> parse_canonical_id(std::string_view text);

struct ParentAndName {
    std::string parent;  // "/" for a path directly below the root
    std::string name;
};

// A path split at its last "/"; absent when the final name is empty (the path
// "/" or one ending in "/").
std::optional<ParentAndName> split_final_name(std::string_view path);

}  // namespace cli
