// A synthetic but realistically shaped mount table: a busy host with
// containers, snaps, pods and user mounts, and a number of idmapped exports
// below the coding root spread through it.
#pragma once

#include <cstddef>
#include <string>

namespace bench_policy {

inline constexpr char k_coding_root[] = "/var/lib/opencode-agent/coding";

struct MountinfoShape {
    std::size_t lines = 10000;
    std::size_t exports = 100;
};

// The text of the table, one mount per line, each ended by a line feed.
std::string generate_mountinfo(const MountinfoShape& shape);

}  // namespace bench_policy
