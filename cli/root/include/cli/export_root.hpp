// What makes a mount an export, judged as root from descriptors: an idmapped
// bind mount that shows a directory of the human as the agent's. Wherever the
// agent has moved it, that stays true of the mount, while its path does not.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy/mount_table.hpp"
#include "support/os_error.hpp"
#include "support/result.hpp"

namespace cli {

// Whose exports a root step may act on.
struct ExportOwners {
    std::optional<uid_t> human;  // sudo's caller; absent for root itself (anyone)
    uid_t agent = 0;
};

// The id of the mount that the descriptor lies on (statx STATX_MNT_ID).
support::Result<std::uint64_t, support::OsError> mount_id_of(int fd);

// True when `id` is the mount ID of some entry of the mount table.
bool mount_id_listed(const std::vector<policy::MountEntry>& entries, std::uint64_t id);

// Checks that `root_fd` (O_PATH, opened below `parent_fd` without links) is
// the root of a mount other than the parent's, that it shows its directory as
// owned by the agent, and that the same directory (device and inode), opened
// without links through a plain host mount that `entries` name outside
// `coding_root`, belongs to the human (any owner but the agent when the human
// is absent). Directly below `coding_root` (the parent is the coding root
// opened without links), a mount that shows such a directory under its own
// owner passes too: a bind whose id mapping did not take, which the export
// undoes through this step. The error is the reason, one line without a prefix.
support::Result<void, std::string> verify_export_root(
    int parent_fd, int root_fd, const std::vector<policy::MountEntry>& entries,
    std::string_view coding_root, const ExportOwners& owners);

}  // namespace cli
