#include "policy/exports.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "policy/paths.hpp"
#include "support/utf8.hpp"

namespace policy {
namespace {

constexpr std::string_view k_idmapped = "idmapped";

// All symbolic links resolved; absent when the path cannot be resolved.
std::optional<std::string> canonicalize(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

struct Candidate {
    std::size_t key;  // characters of the containing mount's root
    std::string mount_point;
    std::string canonical;
};

// One mount E outside the coding root through which the exported directory
// may be visible: the canonical directory it shows there, when every test holds.
std::optional<Candidate> candidate_through(const MountEntry& exported, const MountEntry& e,
                                           std::string_view coding_root, OwnerCheck owner,
                                           uid_t owner_uid) {
    if (e.major_minor != exported.major_minor) return std::nullopt;
    if (path_within(e.mount_point, coding_root)) return std::nullopt;
    if (!path_within(exported.root, e.root)) return std::nullopt;
    const std::string rel = relative_path(exported.root, e.root);
    const std::string lexical = is_current_dir(rel)
                                    ? e.mount_point
                                    : join_path(normalize_path(e.mount_point), rel);
    if (path_within(lexical, coding_root)) return std::nullopt;
    auto canonical = canonicalize(lexical);
    if (!canonical) return std::nullopt;
    struct stat st;
    if (::stat(canonical->c_str(), &st) != 0) return std::nullopt;
    const auto canonical_mount = canonicalize(e.mount_point);
    if (!canonical_mount) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    if (owner == OwnerCheck::required && st.st_uid != owner_uid) return std::nullopt;
    // A symbolic link must not lead out of E's mount.
    if (!path_within(*canonical, *canonical_mount)) return std::nullopt;
    return Candidate{support::count_code_points(e.root), e.mount_point, std::move(*canonical)};
}

}  // namespace

bool is_idmapped(const MountEntry& entry) {
    const auto has = [](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), k_idmapped) != list.end();
    };
    return has(entry.options) || has(entry.optional_fields);
}

std::optional<std::string> resolve_host_source(const MountEntry& export_entry,
                                               const std::vector<MountEntry>& entries,
                                               std::string_view coding_root, OwnerCheck owner,
                                               uid_t owner_uid) {
    std::optional<Candidate> best;
    for (const MountEntry& e : entries) {
        auto found = candidate_through(export_entry, e, coding_root, owner, owner_uid);
        if (!found) continue;
        // The longest root wins; among equal roots the greatest mount point.
        const bool better = !best || found->key > best->key ||
                            (found->key == best->key &&
                             compare_paths(found->mount_point, best->mount_point) > 0);
        if (better) best = std::move(found);
    }
    if (!best) return std::nullopt;
    return std::move(best->canonical);
}

std::vector<LiveExport> list_live_exports(const std::vector<MountEntry>& entries,
                                          std::string_view coding_root) {
    const std::string root = normalize_path(coding_root);
    std::vector<LiveExport> exports;
    for (const MountEntry& entry : entries) {
        if (!is_idmapped(entry)) continue;
        if (paths_equal(normalize_path(entry.mount_point), root)) continue;
        if (!path_within(entry.mount_point, root)) continue;
        exports.push_back(LiveExport{
            entry.mount_point,
            resolve_host_source(entry, entries, root, OwnerCheck::none, 0)});
    }
    std::stable_sort(exports.begin(), exports.end(), [](const auto& a, const auto& b) {
        return compare_paths(a.mount_point, b.mount_point) < 0;
    });
    const auto last = std::unique(exports.begin(), exports.end(), [](const auto& a, const auto& b) {
        return paths_equal(a.mount_point, b.mount_point);
    });
    exports.erase(last, exports.end());
    return exports;
}

}  // namespace policy
