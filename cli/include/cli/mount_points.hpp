// The command's own view of /proc/self/mountinfo: the mount points as raw
// bytes, as the shared table reader gives them (policy::read_mount_table_bytes).
// It keeps bytes that are not UTF-8, so a mount point with such a name is still
// recognised as one (and one odd mount elsewhere in the table cannot hide the
// others).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/mount_table.hpp"

namespace cli {

// One line of the table, as far as `quarro` itself looks at it.
struct MountPointLine {
    std::string mount_point;          // field 5, unescaped, raw bytes
    std::vector<std::string> labels;  // field 6 split at commas, then fields 7.. up to "-"
};

// The view of entries read with policy::read_mount_table_bytes, in table order.
std::vector<MountPointLine> mount_points_of(const std::vector<policy::MountEntry>& entries);

// The lines of /proc/self/mountinfo; absent when it cannot be read.
std::optional<std::vector<MountPointLine>> read_mount_points();

// True when `path` equals (component-wise) the mount point of some line of
// /proc/self/mountinfo; false when the table cannot be read.
bool is_mount_point(std::string_view path);

// True when `mount_point` is a mount point and both paths, links followed,
// are the same directory (device and inode).
bool is_export_of(std::string_view mount_point, std::string_view host_directory);

// The same without looking `mount_point` up in the table (the caller found it
// there).
bool same_directory(std::string_view mount_point, std::string_view host_directory);

// True when the topmost mount at `path` carries "idmapped" among its options
// or optional fields.
bool is_idmapped_mount(std::string_view path);

}  // namespace cli
