// From the agent-side path of a request to the human's host path: through the
// live export that contains it, which must show a directory the bridge's user
// owns.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "policy/mount_table.hpp"
#include "policy/refusal.hpp"

namespace policy {

struct ResolvedRequest {
    MountEntry entry;         // the live export entry that contains the requested path
    std::string host_source;  // canonical host directory of that export
    std::string host_path;    // canonical host path of the request; within host_source
};

// An idmapped mount strictly below the coding root (the test of list_live_exports).
bool is_live_export_entry(const MountEntry& entry, std::string_view coding_root);

// The live export entry whose mount point contains `path` and is longest in
// characters (on a tie the later entry, which hides the earlier); null if none.
const MountEntry* deepest_export_containing(std::string_view path, std::string_view coding_root,
                                            const std::vector<MountEntry>& table);

// The live export entry that contains `path` (which must lie strictly below the
// coding root), or a not-exported refusal.
Checked<MountEntry> find_export_entry(std::string_view path, std::string_view coding_root,
                                      const std::vector<MountEntry>& table);

// "not a live quarro export: PATH", with a hint when PATH lies in one of the
// agent's linked worktrees (below <coding root>/worktrees). Kind not-exported.
Refusal not_exported_refusal(std::string_view normalized_path, std::string_view coding_root,
                             const std::vector<MountEntry>& table);

// Translates the agent-side path into the host path through its export. Every
// refusal has kind not-exported.
Checked<ResolvedRequest> resolve_request_path(std::string_view agent_path,
                                              std::string_view coding_root,
                                              const std::vector<MountEntry>& table,
                                              uid_t bridge_uid);

// The host directories of the live exports the bridge's user owns, in table order.
std::vector<std::string> owned_export_sources(const std::vector<MountEntry>& table,
                                              std::string_view coding_root, uid_t bridge_uid);

}  // namespace policy
