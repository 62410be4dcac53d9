// Opening directories as root without following symbolic links, so that a
// path checked by its text is the path used: no component of it can be a
// link that someone else planted or swapped in.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "names/shared_names.hpp"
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

// Called by open_by_walk with each directory it opened (an O_PATH descriptor)
// and its status: the start ("/" or `base_fd`) first, the final directory
// last. An error ends the walk with it.
using DirectoryVisitor =
    std::function<support::Result<void, support::OsError>(int fd, const struct stat& status)>;

// The same by one openat(O_PATH|O_NOFOLLOW) per component, each checked with
// fstat before the next is opened below it.
support::Result<support::UniqueFd, support::OsError> open_by_walk(
    int base_fd, std::string_view path, DirectoryAccess access = DirectoryAccess::path_only,
    const DirectoryVisitor& visit = {});

// The machine's coding root (names::k_coding_root), opened without following
// any link (O_RDONLY, so that its ACL can be read too) and checked through
// the descriptor: a directory that belongs to `agent_uid` or root. Root steps
// act below it only relative to this descriptor. The error is one line
// without a prefix.
struct OpenedDirectory {
    support::UniqueFd fd;
    struct stat status {};
};
support::Result<OpenedDirectory, std::string> open_coding_root(uid_t agent_uid);

// True when the directory of `fd` (not O_PATH) carries an access ACL beyond
// its permission bits.
bool has_access_acl(int fd);

}  // namespace cli
