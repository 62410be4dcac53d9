// Live exports: idmapped mounts strictly below the coding root, and the host
// directory each of them shows.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/mount_table.hpp"

namespace policy {

struct LiveExport {
    std::string mount_point;                 // the agent-side path, as in the table
    std::optional<std::string> host_source;  // canonical host directory, when found

    bool operator==(const LiveExport&) const = default;
};

// Whether the host directory must belong to a given uid.
enum class OwnerCheck { none, required };

// The live exports below `coding_root`, sorted in component order; of mounts
// stacked on one mount point only the one listed first in the table is kept.
std::vector<LiveExport> list_live_exports(const std::vector<MountEntry>& entries,
                                          std::string_view coding_root);

// Exports the agent moved out of the coding root (by renaming the coding root
// or a directory above an export): idmapped mounts outside `coding_root` that
// show a directory of `human_uid`, found through a plain host mount, as owned
// by `agent_uid` (the mount maps the human to the agent). When the caller
// cannot search its way to the mount point, the directory it shows decides
// alone. Sorted and without duplicates as list_live_exports.
std::vector<LiveExport> list_moved_exports(const std::vector<MountEntry>& entries,
                                           std::string_view coding_root, uid_t human_uid,
                                           uid_t agent_uid);

// True when the entry carries "idmapped" among its options or optional fields.
bool is_idmapped(const MountEntry& entry);

// The canonical host directory that `export_entry` shows, seen through the
// plain (not idmapped) mount outside the coding root with the longest root
// that contains it; absent
// when none qualifies (or, with OwnerCheck::required, none belongs to owner_uid).
std::optional<std::string> resolve_host_source(const MountEntry& export_entry,
                                               const std::vector<MountEntry>& entries,
                                               std::string_view coding_root, OwnerCheck owner,
                                               uid_t owner_uid);

// resolve_host_source for each of `exports` (entries of `entries`), in order,
// with one pass over the table: each export looks only at the mounts of its
// device whose root contains its directory, best first, and stops at the first
// that shows it.
std::vector<std::optional<std::string>> resolve_host_sources(
    const std::vector<const MountEntry*>& exports, const std::vector<MountEntry>& entries,
    std::string_view coding_root, OwnerCheck owner, uid_t owner_uid);

}  // namespace policy
