#include "policy/exports.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "support/path.hpp"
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
    std::size_t key;  // characters of the root as written: the longest wins

    std::string_view root() const {
        return normalized_root ? std::string_view(*normalized_root) : entry->root;
    }
};

// The canonical directory that the exported directory (`exported_root`, in
// normal form) shows through `host`, when every test holds.
std::optional<std::string> shown_through(std::string_view exported_root, const HostMount& host,
                                         std::string_view coding_root, OwnerCheck owner,
                                         uid_t owner_uid) {
    const MountEntry& e = *host.entry;
    // E's mount contains the exported directory.
    if (!support::normal_path_within(exported_root, host.root())) return std::nullopt;
    const std::string rel = support::relative_path(exported_root, host.root());
    const std::string lexical =
        support::is_current_dir(rel)
            ? e.mount_point
            : support::normalize_path(support::join_path(e.mount_point, rel));
    if (support::path_within(lexical, coding_root)) return std::nullopt;
    auto canonical = resolve_canonical(lexical);
    if (!canonical) return std::nullopt;
    struct stat st;
    if (::stat(canonical->c_str(), &st) != 0) return std::nullopt;
    const auto canonical_mount = resolve_canonical(e.mount_point);
    if (!canonical_mount) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    if (owner == OwnerCheck::required && st.st_uid != owner_uid) return std::nullopt;
    // A symbolic link must not lead out of E's mount.
    if (!support::path_within(*canonical, *canonical_mount)) return std::nullopt;
    return canonical;
}

// Calls `visit` with every normal path that normal_path_within counts as
// containing the normal path `path`: "/" for an absolute one, then each
// prefix ending before a slash, then the path itself.
template <class Visit>
void for_each_container(std::string_view path, Visit visit) {
    const bool absolute = !path.empty() && path.front() == '/';
    if (absolute) visit(std::string_view("/"));
    for (std::size_t slash = path.find('/', 1); slash != std::string_view::npos;
         slash = path.find('/', slash + 1))
        visit(path.substr(0, slash));
    if (path != "/") visit(path);
}

struct DeviceRoot {
    std::string_view device;
    std::string_view root;  // normal form

    bool operator==(const DeviceRoot&) const = default;
};

struct DeviceRootHash {
    std::size_t operator()(const DeviceRoot& k) const {
        const std::hash<std::string_view> hash;
        return hash(k.device) * 31 + hash(k.root);
    }
};

// The plain mounts outside the coding root of some devices, indexed by device
// and root, so that each export looks only at the mounts whose root contains
// its directory, best first, and stops at the first that shows it: the same
// choice as testing every mount and keeping the best, without the tests of
// mounts that could not have won.
class HostIndex {
public:
    // Indexes the mounts whose device `wanted` accepts, unless the mount point
    // lies within the coding root (the export itself, other exports and
    // anything else below the coding root never count) or the mount is
    // idmapped. `coding_root` in normal form.
    template <class Wanted>
    HostIndex(const std::vector<MountEntry>& entries, std::string_view coding_root, Wanted wanted)
        : coding_root_(coding_root) {
        for (const MountEntry& e : entries) {
            if (!wanted(e.major_minor) || support::path_within(e.mount_point, coding_root))
                continue;
            // An idmapped mount shows its files under other owners: never the
            // host's own view (an export the agent moved out of the coding
            // root is one).
            if (is_idmapped(e)) continue;
            HostMount mount{&e, std::nullopt, support::count_code_points(e.root)};
            if (!support::is_normal_form(e.root))
                mount.normalized_root = support::normalize_path(e.root);
            hosts_.push_back(std::move(mount));
        }
        // hosts_ no longer moves: the keys may point into it.
        for (std::size_t i = 0; i < hosts_.size(); ++i)
            groups_[DeviceRoot{hosts_[i].entry->major_minor, hosts_[i].root()}].heap.push_back(i);
    }

    // The host source of `export_entry` (see resolve_host_source).
    std::optional<std::string> resolve(const MountEntry& export_entry, OwnerCheck owner,
                                       uid_t owner_uid) {
        const std::string exported_root = support::normalize_path(export_entry.root);
        struct Cursor {
            Group* group;
            std::size_t next;
        };
        std::vector<Cursor> cursors;
        for_each_container(exported_root, [&](std::string_view root) {
            const auto it = groups_.find(DeviceRoot{export_entry.major_minor, root});
            if (it != groups_.end()) cursors.push_back(Cursor{&it->second, 0});
        });
        for (;;) {
            Cursor* chosen = nullptr;
            std::size_t best = 0;
            for (Cursor& c : cursors) {
                const std::optional<std::size_t> host = at(*c.group, c.next);
                if (host && (chosen == nullptr || better(*host, best))) {
                    chosen = &c;
                    best = *host;
                }
            }
            if (chosen == nullptr) return std::nullopt;
            ++chosen->next;
            auto shown = shown_through(exported_root, hosts_[best], coding_root_, owner, owner_uid);
            if (shown) return shown;
        }
    }

private:
    // The mounts of one device and root: `ordered` best first, then the rest
    // as a heap, sorted only as far as some export has looked.
    struct Group {
        std::vector<std::size_t> ordered;
        std::vector<std::size_t> heap;
        bool heaped = false;
    };

    // The order in which a mount wins: the longest root, among equal roots
    // the greatest mount point, among full ties the first in the table.
    bool better(std::size_t a, std::size_t b) const {
        const HostMount& x = hosts_[a];
        const HostMount& y = hosts_[b];
        if (x.key != y.key) return x.key > y.key;
        const int order = support::compare_paths(x.entry->mount_point, y.entry->mount_point);
        if (order != 0) return order > 0;
        return a < b;
    }

    // The `position`th best mount of `group`, when it has that many.
    std::optional<std::size_t> at(Group& group, std::size_t position) {
        const auto worse = [this](std::size_t a, std::size_t b) { return better(b, a); };
        while (group.ordered.size() <= position && !group.heap.empty()) {
            if (!group.heaped) {
                std::make_heap(group.heap.begin(), group.heap.end(), worse);
                group.heaped = true;
            }
            std::pop_heap(group.heap.begin(), group.heap.end(), worse);
            group.ordered.push_back(group.heap.back());
            group.heap.pop_back();
        }
        if (position >= group.ordered.size()) return std::nullopt;
        return group.ordered[position];
    }

    std::string_view coding_root_;
    std::vector<HostMount> hosts_;
    std::unordered_map<DeviceRoot, Group, DeviceRootHash> groups_;
};

// An index of the devices of `exports` only.
HostIndex index_for(const std::vector<MountEntry>& entries, std::string_view coding_root,
                    const std::vector<const MountEntry*>& exports) {
    std::unordered_set<std::string_view> devices;
    for (const MountEntry* e : exports)
        devices.insert(e->major_minor);
    return HostIndex(entries, coding_root,
                     [&](std::string_view device) { return devices.count(device) != 0; });
}

// Sorted by mount point in component order; of several mounts stacked on one
// mount point only the one listed first in the table is kept.
void sort_and_deduplicate(std::vector<LiveExport>& exports) {
    std::stable_sort(exports.begin(), exports.end(), [](const auto& a, const auto& b) {
        return support::compare_paths(a.mount_point, b.mount_point) < 0;
    });
    const auto last = std::unique(exports.begin(), exports.end(), [](const auto& a, const auto& b) {
        return support::paths_equal(a.mount_point, b.mount_point);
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
    return resolve_host_sources({&export_entry}, entries, coding_root, owner, owner_uid).front();
}

std::vector<std::optional<std::string>> resolve_host_sources(
    const std::vector<const MountEntry*>& exports, const std::vector<MountEntry>& entries,
    std::string_view coding_root, OwnerCheck owner, uid_t owner_uid) {
    const std::string root = support::normalize_path(coding_root);
    HostIndex index = index_for(entries, root, exports);
    std::vector<std::optional<std::string>> sources;
    sources.reserve(exports.size());
    for (const MountEntry* e : exports)
        sources.push_back(index.resolve(*e, owner, owner_uid));
    return sources;
}

std::vector<LiveExport> list_moved_exports(const std::vector<MountEntry>& entries,
                                           std::string_view coding_root, uid_t human_uid,
                                           uid_t agent_uid) {
    const std::string root = support::normalize_path(coding_root);
    std::vector<const MountEntry*> moved;
    for (const MountEntry& entry : entries)
        if (is_idmapped(entry) && !support::path_within(entry.mount_point, root))
            moved.push_back(&entry);
    if (moved.empty()) return {};
    auto sources = resolve_host_sources(moved, entries, root, OwnerCheck::required, human_uid);
    std::vector<LiveExport> exports;
    for (std::size_t i = 0; i < moved.size(); ++i) {
        const MountEntry& entry = *moved[i];
        std::optional<std::string>& source = sources[i];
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
    const std::string root = support::normalize_path(coding_root);
    std::vector<const MountEntry*> candidates;
    for (const MountEntry& entry : entries) {
        if (!is_idmapped(entry)) continue;
        const std::string mount_point = support::normalize_path(entry.mount_point);
        if (mount_point == root || !support::normal_path_within(mount_point, root)) continue;
        candidates.push_back(&entry);
    }
    auto sources = resolve_host_sources(candidates, entries, root, OwnerCheck::none, 0);
    std::vector<LiveExport> exports;
    exports.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
        exports.push_back(LiveExport{candidates[i]->mount_point, std::move(sources[i])});
    sort_and_deduplicate(exports);
    return exports;
}

}  // namespace policy
