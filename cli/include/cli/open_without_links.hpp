// Opening directories as root without following symbolic links, so that a
// path checked by its text is the path used: no component of it can be a
// link that someone else planted or swapped in.
#pragma once

#include <string_view>

#include "support/os_error.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace cli {

// What the descriptor is for: naming the directory (O_PATH: mounting on it,
// resolving below it) or also changing it (O_RDONLY: fchown, fchmod).
enum class DirectoryAccess { path_only, read };

// An O_PATH (or O_RDONLY) descriptor of the directory at `path`, resolved from `base_fd`
// (AT_FDCWD for the current directory; an absolute path starts at "/").
// A symbolic link in any component, the last one included, fails with ELOOP;
// a component that is not a directory with ENOTDIR. Mount points are crossed.
// Uses openat2 and falls back to open_by_walk where the kernel lacks it.
support::Result<support::UniqueFd, support::OsError> open_directory_without_links(
    int base_fd, std::string_view path, DirectoryAccess access = DirectoryAccess::path_only);

// The same by one openat(O_PATH|O_NOFOLLOW) per component, each checked with
// fstat before the next is opened below it.
support::Result<support::UniqueFd, support::OsError> open_by_walk(
    int base_fd, std::string_view path, DirectoryAccess access = DirectoryAccess::path_only);

}  // namespace cli
