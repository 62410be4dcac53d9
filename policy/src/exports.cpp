#include "policy/exports.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "policy/paths.hpp"
#include "support/utf8.hpp"

namespace policy {
namespace {

constexpr std::string_view k_idmapped = "idmapped";

// All symbolic links resolved; absent when the path cannot be resolved. A NUL
// byte (only an escape can produce one) would cut the path short, so such a
// path resolves to nothing.
std::optional<std::string> resolve_canonical(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// A mount outside the coding root through which an export's directory may be
// visible, with its root in normal form.
struct HostMount {
    const MountEntry* entry;
    std::optional<std::string> normalized_root;  // only when entry->root is not normal

    std::string_view root() const {
        return normalized_root ? std::string_view(*normalized_root) : entry->root;
    }
};

// Appends each entry's mount, in table order, to the list that `list_for`
// picks for it (none: the entry is passed over), unless the mount point lies
// within the coding root (the export itself, other exports and anything else
// below the coding root never count) or the mount is idmapped.
template <class ListFor>
void collect_host_mounts(const std::vector<MountEntry>& entries, std::string_view coding_root,
                         ListFor list_for) {
    for (const MountEntry& e : entries) {
        std::vector<HostMount>* list = list_for(e);
        if (list == nullptr || path_within(e.mount_point, coding_root)) continue;
        // An idmapped mount shows its files under other owners: never the
        // host's own view (an export the agent moved out of the coding root
        // is one).
        if (is_idmapped(e)) continue;
        HostMount mount{&e, std::nullopt};
        if (!is_normal_form(e.root)) mount.normalized_root = normalize_path(e.root);
        list->push_back(std::move(mount));
    }
}

struct Candidate {
    std::size_t key;  // characters of the containing mount's root
    std::string_view mount_point;
    std::string canonical;
};

// The canonical directory that the exported directory (`exported_root`, in
// normal form) shows through `host`, when every test holds.
std::optional<Candidate> candidate_through(std::string_view exported_root, const HostMount& host,
                                           std::string_view coding_root, OwnerCheck owner,
                                           uid_t owner_uid) {
    const MountEntry& e = *host.entry;
    // E's mount contains the exported directory.
    if (!normal_path_within(exported_root, host.root())) return std::nullopt;
    const std::string rel = relative_path(exported_root, host.root());
    const std::string lexical =
        is_current_dir(rel) ? e.mount_point : normalize_path(join_path(e.mount_point, rel));
    if (path_within(lexical, coding_root)) return std::nullopt;
    auto canonical = resolve_canonical(lexical);
    if (!canonical) return std::nullopt;
    struct stat st;
    if (::stat(canonical->c_str(), &st) != 0) return std::nullopt;
    const auto canonical_mount = resolve_canonical(e.mount_point);
    if (!canonical_mount) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    if (owner == OwnerCheck::required && st.st_uid != owner_uid) return std::nullopt;
    // A symbolic link must not lead out of E's mount.
    if (!path_within(*canonical, *canonical_mount)) return std::nullopt;
    return Candidate{support::count_code_points(e.root), e.mount_point, std::move(*canonical)};
}

// The host source among the mounts of the export's device, `hosts` in table
// order: the longest root wins, among equal roots the greatest mount point,
// among full ties the first in the table.
std::optional<std::string> resolve_through(const MountEntry& export_entry,
                                           const std::vector<HostMount>& hosts,
                                           std::string_view coding_root, OwnerCheck owner,
                                           uid_t owner_uid) {
    const std::string exported_root = normalize_path(export_entry.root);
    std::optional<Candidate> best;
    for (const HostMount& host : hosts) {
        auto found = candidate_through(exported_root, host, coding_root, owner, owner_uid);
        if (!found) continue;
        const bool better =
            !best || found->key > best->key ||
            (found->key == best->key && compare_paths(found->mount_point, best->mount_point) > 0);
        if (better) best = std::move(found);
    }
    if (!best) return std::nullopt;
    return std::move(best->canonical);
}

// Sorted by mount point in component order; of several mounts stacked on one
// mount point only the one listed first in the table is kept.
void sort_and_deduplicate(std::vector<LiveExport>& exports) {
    std::stable_sort(exports.begin(), exports.end(), [](const auto& a, const auto& b) {
        return compare_paths(a.mount_point, b.mount_point) < 0;
    });
    const auto last = std::unique(exports.begin(), exports.end(), [](const auto& a, const auto& b) {
        return paths_equal(a.mount_point, b.mount_point);
    });
    exports.erase(last, exports.end());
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
    const std::string root = normalize_path(coding_root);
    std::vector<HostMount> hosts;
    collect_host_mounts(entries, root, [&](const MountEntry& e) {
        return e.major_minor == export_entry.major_minor ? &hosts : nullptr;
    });
    return resolve_through(export_entry, hosts, root, owner, owner_uid);
}

std::vector<LiveExport> list_moved_exports(const std::vector<MountEntry>& entries,
                                           std::string_view coding_root, uid_t human_uid,
                                           uid_t agent_uid) {
    const std::string root = normalize_path(coding_root);
    std::vector<LiveExport> exports;
    for (const MountEntry& entry : entries) {
        if (!is_idmapped(entry) || path_within(entry.mount_point, root)) continue;
        auto source = resolve_host_source(entry, entries, root, OwnerCheck::required, human_uid);
        if (!source) continue;
        // The mount shows the human's directory as the agent's. A mount point
        // the caller cannot reach (the agent's directories need not be
        // searchable for the human) is judged by its source alone.
        struct stat seen;
        struct stat host;
        if (entry.mount_point.find('\0') != std::string::npos) continue;
        if (::stat(entry.mount_point.c_str(), &seen) == 0) {
            if (seen.st_uid != agent_uid || ::stat(source->c_str(), &host) != 0 ||
                seen.st_dev != host.st_dev || seen.st_ino != host.st_ino)
                continue;
        } else if (errno != EACCES) {
            continue;
        }
        exports.push_back(LiveExport{entry.mount_point, std::move(source)});
    }
    sort_and_deduplicate(exports);
    return exports;
}

std::vector<LiveExport> list_live_exports(const std::vector<MountEntry>& entries,
                                          std::string_view coding_root) {
    const std::string root = normalize_path(coding_root);
    std::vector<const MountEntry*> candidates;
    for (const MountEntry& entry : entries) {
        if (!is_idmapped(entry)) continue;
        const std::string mount_point = normalize_path(entry.mount_point);
        if (mount_point == root || !normal_path_within(mount_point, root)) continue;
        candidates.push_back(&entry);
    }

    // One pass over the table gathers, per device of an export, the mounts
    // that can show its host source; each export then looks only at those.
    // Equivalent to resolve_host_source for each, whose first test is the
    // device.
    std::unordered_map<std::string_view, std::vector<HostMount>> by_device;
    for (const MountEntry* c : candidates)
        by_device.try_emplace(c->major_minor);
    collect_host_mounts(entries, root, [&](const MountEntry& e) {
        const auto it = by_device.find(e.major_minor);
        return it == by_device.end() ? nullptr : &it->second;
    });

    std::vector<LiveExport> exports;
    exports.reserve(candidates.size());
    for (const MountEntry* c : candidates) {
        exports.push_back(LiveExport{
            c->mount_point,
            resolve_through(*c, by_device.at(c->major_minor), root, OwnerCheck::none, 0)});
    }
    sort_and_deduplicate(exports);
    return exports;
}

}  // namespace policy
