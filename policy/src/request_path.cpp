/*
 * Maps a path the agent gives under `coding_root` to the host path it stands for. A live export is
 * an idmapped mount strictly below `coding_root`. find_export_entry picks the deepest live export
 * containing the normalized path. resolve_request_path resolves that export's host source with the
 * bridge-user owner check, canonicalizes the requested path inside it and refuses anything that
 * lands outside. owned_export_sources lists the host sources of live exports that pass the same
 * owner check.
 */
#include "policy/request_path.hpp"

#include "policy/canonical_path.hpp"
#include "policy/exports.hpp"
#include "support/path.hpp"
#include "support/utf8.hpp"

namespace policy {

// A mount at `coding_root` itself never counts, even when idmapped.
bool is_live_export_entry(const MountEntry& entry, std::string_view coding_root) {
    return is_idmapped(entry) &&
           !support::paths_equal(support::normalize_path(entry.mount_point),
                                 support::normalize_path(coding_root)) &&
           support::path_within(entry.mount_point, coding_root);
}

// Depth is the code-point length of the lossily decoded mount point, and `>=` lets a later entry
// win a tie. For "/c/a/b/x", the export "/c/a/b" beats "/c/a"; the same mount point listed twice
// yields the last one.
const MountEntry* deepest_export_containing(std::string_view path, std::string_view coding_root,
                                            const std::vector<MountEntry>& table) {
    const MountEntry* best = nullptr;
    std::size_t best_length = 0;
    for (const MountEntry& entry : table) {
        if (!is_live_export_entry(entry, coding_root) ||
            !support::path_within(path, entry.mount_point))
            continue;
        const std::size_t length =
            support::count_code_points(support::decode_utf8_lossy(entry.mount_point));
        if (!best || length >= best_length) {
            best = &entry;
            best_length = length;
        }
    }
    return best;
}

Checked<MountEntry> find_export_entry(std::string_view path, std::string_view coding_root,
                                      const std::vector<MountEntry>& table) {
    const std::string normalized = support::normalize_path(path);
    // `coding_root` itself and paths outside it are refused before any lookup, with the same
    // not-exported refusal and hint as an unmatched path.
    if (!support::path_within(normalized, coding_root) ||
        support::paths_equal(normalized, coding_root))
        return support::fail(not_exported_refusal(normalized, coding_root, table));
    const MountEntry* entry = deepest_export_containing(normalized, coding_root, table);
    if (!entry) return support::fail(not_exported_refusal(normalized, coding_root, table));
    return *entry;
}

Checked<ResolvedRequest> resolve_request_path(std::string_view agent_path,
                                              std::string_view coding_root,
                                              const std::vector<MountEntry>& table,
                                              uid_t bridge_uid) {
    const std::string path = support::normalize_path(agent_path);
    TRY_ASSIGN(MountEntry entry, find_export_entry(path, coding_root, table));

    const auto source =
        resolve_host_source(entry, table, coding_root, OwnerCheck::required, bridge_uid);
    // resolve_host_source yields nothing when the owner check fails, which becomes this refusal.
    if (!source)
        return refuse_not_exported("export is not owned by the bridge user: " + entry.mount_point);
    auto host_source = canonicalize_lenient(*source);
    if (!host_source.ok())
        return refuse_not_exported("could not resolve the export source: " +
                                   host_source.error().message());

    // A "." result means the request is the export itself, so the already canonical source is used
    // without a second resolution.
    const std::string rel = support::relative_path(path, entry.mount_point);
    std::string host_path = *host_source;
    if (!support::is_current_dir(rel)) {
        // Canonicalizing the joined path follows links, so the containment check below sees where
        // the path really leads.
        auto resolved = canonicalize_lenient(support::join_path(*host_source, rel));
        if (!resolved.ok())
            return refuse_not_exported("could not resolve the requested path: " +
                                       resolved.error().message());
        host_path = std::move(resolved).value();
    }
    // A symbolic link inside the export can point anywhere.
    if (!support::path_within(host_path, *host_source))
        return refuse_not_exported("path escapes the export: " + support::decode_utf8_lossy(path));
    return ResolvedRequest{std::move(entry), std::move(host_source).value(), std::move(host_path)};
}

// An export whose source fails resolution or the owner check is left out without a refusal.
std::vector<std::string> owned_export_sources(const std::vector<MountEntry>& table,
                                              std::string_view coding_root, uid_t bridge_uid) {
    std::vector<const MountEntry*> exports;
    for (const MountEntry& entry : table)
        if (is_live_export_entry(entry, coding_root)) exports.push_back(&entry);
    std::vector<std::string> sources;
    for (auto& source :
         resolve_host_sources(exports, table, coding_root, OwnerCheck::required, bridge_uid))
        if (source) sources.push_back(std::move(*source));
    return sources;
}

}  // namespace policy
