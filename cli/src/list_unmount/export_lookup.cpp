/*
 * Maps what a user names, or the directory they stand in, to the mount point of an export below
 * the coding root. find_unmount_target tries a plain name under the root first, then the canonical
 * host directory through find_export_for_directory, and last the exports that policy reports as
 * moved out of the root. find_export_for_directory tries three things in order: a mount point on
 * the directory's own path, the place choose_export_path picks for it, and a mount whose stat
 * matches the directory. Each lookup rereads the mount table and answers with a path or nothing,
 * never an error.
 */
#include "cli/export_lookup.hpp"

#include <unistd.h>

#include <algorithm>

#include "cli/agent_account.hpp"
#include "cli/export_path.hpp"
#include "cli/mount_points.hpp"
#include "cli/path_bytes.hpp"
#include "policy/canonical_path.hpp"
#include "support/path.hpp"

namespace cli {

// Climbs from path towards the root and returns the nearest path, the start included, that is a
// mount point below the root; reaching the root itself, leaving it, or running out of parents ends
// with nothing. Example: root /srv/code and path /srv/code/web/src, with /srv/code/web mounted,
// gives /srv/code/web after one step up.
std::optional<std::string> find_export_containing(std::string_view coding_root,
                                                  std::string_view path) {
    const std::string root(coding_root);
    auto canonical_root = policy::canonicalize(root);
    // When the root cannot be canonicalized, it is compared as given.
    const std::string base = canonical_root ? *canonical_root : root;
    // The table is read once; of its mount points only those below the coding
    // root can be the answer.
    const auto lines = read_mount_points();
    if (!lines) return std::nullopt;
    std::vector<std::string_view> below;
    for (const MountPointLine& line : *lines)
        if (support::path_within(line.mount_point, base)) below.push_back(line.mount_point);
    std::string current(path);
    for (;;) {
        if (support::paths_equal(current, base)) return std::nullopt;
        if (!support::path_within(current, base)) return std::nullopt;
        const bool mounted = std::any_of(below.begin(), below.end(), [&](std::string_view point) {
            return support::paths_equal(point, current);
        });
        if (mounted) return current;
        auto parent = support::parent_path(current);
        if (!parent) return std::nullopt;
        current = std::move(*parent);
    }
}

// Finds an export by identity rather than by name: the first mount point strictly below the root,
// in table order, whose device and inode equal those of host_directory.
std::optional<std::string> find_export_of_source(std::string_view coding_root,
                                                 std::string_view host_directory) {
    const auto lines = read_mount_points();
    if (!lines) return std::nullopt;
    for (const MountPointLine& line : *lines) {
        const std::string& mount_point = line.mount_point;
        if (support::paths_equal(mount_point, coding_root)) continue;
        if (!support::path_within(mount_point, coding_root)) continue;
        if (same_directory(mount_point, host_directory)) return mount_point;
    }
    return std::nullopt;
}

// A single name with optional trailing slashes passes, so "web/" counts as "web", while "a/b",
// "/", "", "." and ".." do not.
bool is_plain_name(std::string_view operand) {
    while (operand.size() > 1 && operand.back() == '/')
        operand.remove_suffix(1);
    if (operand.empty() || operand.find('/') != std::string_view::npos) return false;
    return operand != "." && operand != "..";
}

std::optional<std::string> find_export_for_directory(std::string_view coding_root,
                                                     std::string_view host_directory) {
    if (auto inside = find_export_containing(coding_root, host_directory)) return inside;
    const ExportPath usual = choose_export_path(coding_root, host_directory);
    if (usual.mounted == Mounted::yes) return usual.agent_side_path;
    return find_export_of_source(coding_root, host_directory);
}

std::vector<policy::LiveExport> find_moved_exports(std::string_view coding_root) {
    auto entries = policy::read_mount_table_bytes(policy::k_self_mountinfo);
    if (!entries) return {};
    return find_moved_exports(coding_root, *entries);
}

std::vector<policy::LiveExport> find_moved_exports(
    std::string_view coding_root, const std::vector<policy::MountEntry>& raw_entries) {
    // When the agent's uid cannot be resolved, the result is an empty list, the same as having no
    // moved exports.
    const auto agent_uid = resolve_agent_uid();
    if (!agent_uid) return {};
    return policy::list_moved_exports(raw_entries, coding_root, ::getuid(), *agent_uid);
}

std::optional<std::string> find_moved_export(std::string_view coding_root,
                                             const std::string& operand,
                                             const std::optional<std::string>& canonical) {
    const auto moved = find_moved_exports(coding_root);
    if (moved.empty()) return std::nullopt;
    if (is_plain_name(operand)) {
        for (const policy::LiveExport& live : moved)
            if (support::last_component(live.mount_point) == support::last_component(operand))
                return live.mount_point;
    }
    // An agent-side path the human may not be allowed to resolve is taken as written.
    std::string path = canonical.value_or(operand);
    // A relative operand without a canonical form is anchored at the canonical working directory;
    // if that cannot be resolved, nothing matches.
    if (!canonical && (path.empty() || path.front() != '/')) {
        auto here = policy::canonicalize(".");
        if (!here) return std::nullopt;
        path = support::normalize_path(support::join_path(*here, path));
    }
    const policy::LiveExport* best = nullptr;
    for (const policy::LiveExport& live : moved) {
        // An export whose recorded host source is the path wins at once; otherwise the deepest
        // moved mount point containing the path is kept, because a mount lying inside best
        // replaces it.
        if (live.host_source && support::paths_equal(*live.host_source, path))
            return live.mount_point;
        if (!support::path_within(path, live.mount_point)) continue;
        if (best == nullptr || support::path_within(live.mount_point, best->mount_point))
            best = &live;
    }
    if (best == nullptr) return std::nullopt;
    return best->mount_point;
}

std::optional<std::string> find_unmount_target(std::string_view coding_root,
                                               const std::string& operand) {
    if (is_plain_name(operand)) {
        std::string named = support::join_path(coding_root, operand);
        if (is_mount_point(named)) return named;
    }
    auto host_directory = policy::canonicalize(operand);
    std::optional<std::string> canonical;
    if (host_directory) {
        if (auto found = find_export_for_directory(coding_root, *host_directory)) return found;
        // A canonical path that matched nothing here is still passed on, so that moved exports can
        // be compared with it.
        canonical = std::move(*host_directory);
    }
    return find_moved_export(coding_root, operand, canonical);
}

}  // namespace cli
