// The mount of an export, made by root from descriptors: an id-mapped,
// nosuid, nodev bind mount (not recursive) of one directory onto another.
#pragma once

#include <string>

#include "cli/mount_export_request.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace cli {

// A descriptor of a fresh user namespace whose uid and gid maps are the
// mapping, as an idmapped mount takes it: on-disk `from` shows as `to`. The
// helper process that holds the namespace while its maps are written is
// reaped before this returns, on every path. The error is one line without
// a prefix.
support::Result<support::UniqueFd, std::string> mapped_user_namespace(const IdMapping& mapping);

// Clones the mount of `source_fd` (a directory opened with O_PATH), gives the
// clone the mapping of `user_namespace` and nosuid and nodev, and attaches it
// on `target_fd` (a directory opened with O_PATH). Nothing is attached unless
// every step worked. The error is one line without a prefix; `source` and
// `target` are the paths shown in it.
support::Result<void, std::string> attach_idmapped_bind(int source_fd, int target_fd,
                                                        int user_namespace,
                                                        const std::string& source,
                                                        const std::string& target);

}  // namespace cli
