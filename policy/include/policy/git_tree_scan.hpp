// A bounded walk of a git directory tree (objects/ or refs/) looking for
// symbolic links, which could make git read outside the export.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "policy/refusal.hpp"

namespace policy {

// The most entries one scan looks at; a larger tree is refused.
inline constexpr std::size_t k_max_git_tree_entries = 1'000'000;

// Refuses when any entry below `directory` (not followed through links) is a
// symbolic link, when the tree cannot be listed, or when it holds more than
// k_max_git_tree_entries entries. A `directory` that does not exist or is not
// a directory passes. `display_name` (objects or refs) names it in messages.
Checked<void> scan_git_tree(const std::string& directory, std::string_view display_name);

}  // namespace policy
