/*
 * Reads this process's mount table through policy and answers questions about it: whether a path
 * is a mount point, whether a mount shows a given directory, and whether the topmost mount at a
 * path is idmapped. Each query rereads the table, so two calls can see different states. When the
 * table cannot be read, the queries that need it answer false.
 */
#include "cli/mount_points.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "support/path.hpp"

namespace cli {
namespace {

constexpr std::string_view k_idmapped = "idmapped";

}  // namespace

std::vector<MountPointLine> mount_points_of(const std::vector<policy::MountEntry>& entries) {
    std::vector<MountPointLine> out;
    out.reserve(entries.size());
    for (const policy::MountEntry& entry : entries) {
        // Labels hold the options first and the optional fields after them, in table order, so a
        // search for one label sees both kinds.
        MountPointLine& line = out.emplace_back();
        line.mount_point = entry.mount_point;
        line.labels.reserve(entry.options.size() + entry.optional_fields.size());
        line.labels.insert(line.labels.end(), entry.options.begin(), entry.options.end());
        line.labels.insert(line.labels.end(), entry.optional_fields.begin(),
                           entry.optional_fields.end());
    }
    return out;
}

std::optional<std::vector<MountPointLine>> read_mount_points() {
    auto entries = policy::read_mount_table_bytes(policy::k_self_mountinfo);
    if (!entries) return std::nullopt;
    return mount_points_of(*entries);
}

bool is_mount_point(std::string_view path) {
    const auto lines = read_mount_points();
    if (!lines) return false;
    return std::any_of(lines->begin(), lines->end(), [&](const MountPointLine& line) {
        return support::paths_equal(line.mount_point, path);
    });
}

bool is_export_of(std::string_view mount_point, std::string_view host_directory) {
    return is_mount_point(mount_point) && same_directory(mount_point, host_directory);
}

bool same_directory(std::string_view mount_point, std::string_view host_directory) {
    struct stat a;
    struct stat b;
    // stat follows links, and a bind mount reports the device and inode of its source, so equal
    // pairs mean the mount shows that directory; a failed stat on either side answers no.
    if (::stat(std::string(mount_point).c_str(), &a) != 0) return false;
    if (::stat(std::string(host_directory).c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_idmapped_mount(std::string_view path) {
    const auto lines = read_mount_points();
    if (!lines) return false;
    // Mounts stacked on one point are listed bottom first; the last one is what
    // the path shows.
    const auto top = std::find_if(lines->rbegin(), lines->rend(), [&](const MountPointLine& line) {
        return support::paths_equal(line.mount_point, path);
    });
    if (top == lines->rend()) return false;
    return std::find(top->labels.begin(), top->labels.end(), k_idmapped) != top->labels.end();
}

}  // namespace cli
