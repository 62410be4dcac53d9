// Paths as byte strings: the lexical operations with which every decision on
// whether one path lies inside another is made, component by component, and
// the joining and splitting of paths. None touches the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support {

// The lexical normal form: "." components dropped, ".." applied to the name
// before it (never above the root), repeated and trailing slashes removed;
// never empty ("." for an empty result).
std::string normalize_path(std::string_view path);

// True when `path` lies at or below `base`. An absolute path is never within a
// relative base, nor the reverse.
bool path_within(std::string_view path, std::string_view base);

// True when the path is already what normalize_path makes of it.
bool is_normal_form(std::string_view path);

// path_within for two paths already in normal form; copies nothing.
bool normal_path_within(std::string_view path, std::string_view base);

// The lexical relative path from `base` to `target` ("." when equal).
std::string relative_path(std::string_view target, std::string_view base);

// True when the path equals ".".
bool is_current_dir(std::string_view path);

// Component-wise equality: /a//b/ equals /a/b.
bool paths_equal(std::string_view a, std::string_view b);

// Component ordering: the root before anything, "." before "..", ".." before a
// name, names byte by byte, a prefix before its extensions. Returns <0, 0, >0.
int compare_paths(std::string_view a, std::string_view b);

// `base` joined with `rest`: an absolute `rest` replaces `base`, an empty
// `base` gives `rest`, one "/" is put between them unless `base` ends in one
// (so an empty `rest` gives `base` with a final "/").
std::string join_path(std::string_view base, std::string_view rest);

// The final name of the path; absent for "/", "", "." and a path ending in "..".
// "." components and trailing slashes are ignored ("/a/b/." and "/a/b/" give "b").
std::optional<std::string> last_component(std::string_view path);

// The path without its final component; absent for "/" and "" (the parent of
// "/a" is "/", of "a" is "").
std::optional<std::string> parent_path(std::string_view path);

}  // namespace support
