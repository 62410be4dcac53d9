// Idmapped bind mounts through the kernel's mount API: a user namespace that
// carries the id maps, and a detached clone of a directory's mount that gets
// the maps and is attached in one step.
#pragma once

#include <cstdint>
#include <string>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace support {

// One uid and one gid mapped: on-disk `uid_from` shows as `uid_to` through the
// mount, and files created there by `uid_to` are stored as `uid_from` (the
// same for gids). Ids outside the map show as the overflow id.
struct IdMapping {
    std::uint32_t uid_from = 0;
    std::uint32_t uid_to = 0;
    std::uint32_t gid_from = 0;
    std::uint32_t gid_to = 0;

    bool operator==(const IdMapping&) const = default;
};

// A descriptor of a fresh user namespace whose uid and gid maps are the
// mapping, as an idmapped mount takes it. The helper process that holds the
// namespace while its maps are written is reaped before this returns, on every
// path. Needs CAP_SYS_ADMIN. The error is one line without a prefix.
Result<UniqueFd, std::string> mapped_user_namespace(const IdMapping& mapping);

// Clones the mount of `source_fd` (a directory, O_PATH is enough; not
// recursive, as a plain bind), gives the clone the maps of `user_namespace`
// and nosuid and nodev, and attaches it on `target_fd` (a directory). Nothing
// is attached unless every step worked. Gives a descriptor of the attached
// mount's root, by which it can be checked and detached again. The error is
// one line without a prefix; `source` and `target` are the paths shown in it.
Result<UniqueFd, std::string> attach_idmapped_bind(int source_fd, int target_fd, int user_namespace,
                                                   const std::string& source,
                                                   const std::string& target);

}  // namespace support
