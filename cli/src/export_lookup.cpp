/*
 * Finds which mount below the coding root is the export for a directory or unmount operand.
 * find_unmount_target tries the operand as a plain export name first, then canonicalizes it and
 * asks find_export_for_directory, which tries in order: an export containing the directory, the
 * usual name choose_export_path gives, and finally a scan of the mount table for any mount below
 * the root whose source is the directory.
 */
#include "cli/export_lookup.hpp"

#include "cli/export_path.hpp"
#include "cli/mount_points.hpp"
#include "cli/path_bytes.hpp"
#include "policy/paths.hpp"

namespace cli {

// Walks up from the path and returns the nearest mount point strictly below the root; with
// /code/proj mounted, /code/proj/src gives /code/proj.
std::optional<std::string> find_export_containing(std::string_view coding_root,
                                                  std::string_view path) {
    const std::string root(coding_root);
    auto canonical_root = canonical_path(root);
    // The root is canonicalized when possible so it compares with canonical paths; otherwise it is
    // used as given.
    const std::string base = canonical_root ? *canonical_root : root;
    std::string current(path);
    for (;;) {
        if (policy::paths_equal(current, base)) return std::nullopt;
        if (!policy::path_within(current, base)) return std::nullopt;
        if (is_mount_point(current)) return current;
        auto parent = parent_path(current);
        if (!parent) return std::nullopt;
        current = std::move(*parent);
    }
}

std::optional<std::string> find_export_of_source(std::string_view coding_root,
                                                 std::string_view host_directory) {
    const auto lines = read_mount_points();
    if (!lines) return std::nullopt;
    for (const MountPointLine& line : *lines) {
        const std::string& mount_point = line.mount_point;
        // The coding root itself is never an export.
        if (policy::paths_equal(mount_point, coding_root)) continue;
        if (!policy::path_within(mount_point, coding_root)) continue;
        if (is_export_of(mount_point, host_directory)) return mount_point;
    }
    return std::nullopt;
}

// Trailing slashes are trimmed except from a lone "/"; "proj/" is plain, while "a/b", ".", ".."
// and "/" are not.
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

std::optional<std::string> find_unmount_target(std::string_view coding_root,
                                               const std::string& operand) {
    // A plain name that is not a mount point falls through to be read as a directory relative to
    // the current one.
    if (is_plain_name(operand)) {
        std::string named = join_path(coding_root, operand);
        if (is_mount_point(named)) return named;
    }
    const auto host_directory = canonical_path(operand);
    if (!host_directory) return std::nullopt;
    return find_export_for_directory(coding_root, *host_directory);
}

}  // namespace cli
