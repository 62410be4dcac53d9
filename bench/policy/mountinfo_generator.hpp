// A synthetic but realistically shaped mount table: a busy host with
// containers, snaps, pods and user mounts, and a number of idmapped exports
// below the coding root spread through it.
#pragma once

#include <cstddef>
#include <string>

#include "names/shared_names.hpp"

namespace bench_policy {

using names::k_coding_root;

// What the mounts other than the base system and the exports are.
enum class OtherMounts {
    // Containers, snaps, pods, network namespaces, user runtime directories,
    // removable media and a few binds of the home file system.
    mixed,
    // Binds of the directories that hold the exported projects (a home
    // bound into containers, toolboxes or sandboxes), each a mount through
    // which every export of its user is seen.
    binds_of_projects_parent,
};

struct MountinfoShape {
    std::size_t lines = 10000;
    std::size_t exports = 100;
    OtherMounts others = OtherMounts::mixed;
    std::string binds_dir = "/var/lib/toolbox/binds";  // where binds_of_projects_parent go
};

// The root of the home file system's directory that holds the exports of
// user `n` (of three), as in the table: "/alice/src" and so on.
std::string projects_parent(std::size_t n);

// The text of the table, one mount per line, each ended by a line feed.
std::string generate_mountinfo(const MountinfoShape& shape);

}  // namespace bench_policy
