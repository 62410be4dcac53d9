#include "cli/export_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>

#include "cli/open_without_links.hpp"
#include "policy/exports.hpp"

namespace cli {
namespace {

std::string device_text(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

bool same_directory(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The host directory of `entry` opened without links, when it is `seen`'s
// directory and belongs to the right owner.
// What a mount at the name may be.
enum class Mapping {
    to_agent,  // an export: the human's directory shown as the agent's
    none,      // a plain bind of the human's directory (an export whose mapping failed)
};

// The host directory of `entry` opened without links, when it is `seen`'s
// directory and belongs to the right owner.
bool shows_host_directory(const policy::MountEntry& entry,
                          const std::vector<policy::MountEntry>& entries,
                          std::string_view coding_root, const struct stat& seen,
                          const ExportOwners& owners, Mapping mapping) {
    const auto source = policy::resolve_host_source(
        entry, entries, coding_root,
        owners.human ? policy::OwnerCheck::required : policy::OwnerCheck::none,
        owners.human.value_or(0));
    if (!source) return false;
    auto host = open_directory_without_links(AT_FDCWD, *source);
    if (!host) return false;
    struct stat on_host;
    if (::fstat(host->get(), &on_host) != 0 || !same_directory(on_host, seen)) return false;
    if (mapping == Mapping::none && on_host.st_uid != seen.st_uid) return false;
    if (owners.human) return on_host.st_uid == *owners.human;
    return on_host.st_uid != owners.agent;
}

// True when the directory of `parent_fd` is the coding root itself, opened
// from "/" without links.
bool is_coding_root(int parent_fd, std::string_view coding_root) {
    auto root = open_directory_without_links(AT_FDCWD, coding_root);
    struct stat a;
    struct stat b;
    return root && ::fstat(root->get(), &a) == 0 && ::fstat(parent_fd, &b) == 0 &&
           same_directory(a, b);
}

}  // namespace

support::Result<std::uint64_t, support::OsError> mount_id_of(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0)
        return support::fail(support::last_os_error());
    if ((sx.stx_mask & STATX_MNT_ID) == 0) return support::fail(support::OsError{ENOSYS});
    return static_cast<std::uint64_t>(sx.stx_mnt_id);
}

bool mount_id_listed(const std::vector<policy::MountEntry>& entries, std::uint64_t id) {
    const std::string wanted = std::to_string(id);
    return std::any_of(entries.begin(), entries.end(),
                       [&](const policy::MountEntry& entry) { return entry.mount_id == wanted; });
}

support::Result<void, std::string> verify_export_root(
    int parent_fd, int root_fd, const std::vector<policy::MountEntry>& entries,
    std::string_view coding_root, const ExportOwners& owners) {
    const auto parent_mount = mount_id_of(parent_fd);
    const auto root_mount = mount_id_of(root_fd);
    if (!parent_mount || !root_mount)
        return support::fail("cannot tell its mount: " +
                             (parent_mount ? root_mount.error() : parent_mount.error()).message());
    // Crossing into another mount happens only at that mount's root.
    if (*parent_mount == *root_mount) return support::fail(std::string("not a mount point"));
    struct stat seen;
    if (::fstat(root_fd, &seen) != 0) return support::fail(support::last_os_error().message());
    if (!S_ISDIR(seen.st_mode)) return support::fail(std::string("not a directory"));
    const std::string whose =
        owners.human ? "of uid " + std::to_string(*owners.human) + " " : std::string();
    const std::string refusal = "not an export " + whose + "to the agent";
    // An export shows the human's directory as the agent's. Directly below
    // the coding root, a plain bind of the human's directory is taken away
    // too: what an export whose id mapping did not take leaves behind.
    Mapping mapping = Mapping::to_agent;
    if (seen.st_uid != owners.agent) {
        const bool humans = owners.human ? seen.st_uid == *owners.human : true;
        if (!humans || !is_coding_root(parent_fd, coding_root)) return support::fail(refusal);
        mapping = Mapping::none;
    }
    const std::string device = device_text(seen.st_dev);
    for (const policy::MountEntry& entry : entries) {
        if (entry.major_minor != device) continue;
        if (mapping == Mapping::to_agent && !policy::is_idmapped(entry)) continue;
        if (shows_host_directory(entry, entries, coding_root, seen, owners, mapping)) return {};
    }
    return support::fail(refusal);
}

}  // namespace cli
