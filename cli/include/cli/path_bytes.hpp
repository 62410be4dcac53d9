// Path helpers on raw byte strings, the way `quarro` builds and shows paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace cli {

// `base` joined with `rest`: an absolute `rest` replaces `base`, an empty
// `base` gives `rest`, one "/" is put between them unless `base` ends in one.
std::string join_path(std::string_view base, std::string_view rest);

// The final name of the path; absent for "/", "", "." and a path ending in "..".
// "." components and trailing slashes are ignored ("/a/b/." and "/a/b/" give "b").
std::optional<std::string> last_component(std::string_view path);

// The path without its final component; absent for "/" and "" (the parent of
// "/a" is "/", of "a" is "").
std::optional<std::string> parent_path(std::string_view path);

// The canonical absolute path (every symbolic link resolved), relative paths
// taken from the current directory.
support::Result<std::string, support::OsError> canonical_path(const std::string& path);

// A byte string as shown to people (support::terminal_text): controls,
// invalid UTF-8 and backslashes written out as escapes, letters kept.
std::string display(std::string_view bytes);

}  // namespace cli
