/*
 * Tests mount_points_of, which keeps each parsed mount-table entry's mount point, unescaped,
 * together with its labels. Also tests is_mount_point, which asks the running system about a path.
 */
#include "cli/mount_points.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/mount_table.hpp"

namespace {

TEST(MountPoints, AViewOfTheSharedReadersRawBytes) {
    // Only three of the six lines survive, because a line needs a " - " separator and enough
    // fields. Labels are the per-mount options followed by the optional fields; the filesystem
    // options after the separator are left out. \040 decodes to a space.
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 8:1 /u/p /coding/\xff\\040x rw,nosuid,nodev,relatime,idmapped shared:1 - ext4 "
        "/dev/sda1 rw\r\n"
        "short line only\n"
        "\n"
        "24 22 0:5 / /no-separator rw\n"
        "25 22 0:6 / /opt rw master:3 idmapped - tmpfs t rw";
    const auto lines = cli::mount_points_of(policy::parse_mount_table(table));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].mount_point, "/");
    EXPECT_EQ(lines[0].labels, (std::vector<std::string>{"rw", "relatime", "shared:1"}));
    EXPECT_EQ(lines[1].mount_point, "/coding/\xff x");
    EXPECT_EQ(lines[1].labels, (std::vector<std::string>{"rw", "nosuid", "nodev", "relatime",
                                                         "idmapped", "shared:1"}));
    EXPECT_EQ(lines[2].mount_point, "/opt");
    EXPECT_EQ(lines[2].labels, (std::vector<std::string>{"rw", "master:3", "idmapped"}));
}

// Doubled or trailing slashes still name the same mount, and a path that does not exist is not a
// mount point.
TEST(IsMountPoint, TheRootIsAlwaysOneInThisProcess) {
    EXPECT_TRUE(cli::is_mount_point("/"));
    EXPECT_TRUE(cli::is_mount_point("//"));
    EXPECT_TRUE(cli::is_mount_point("/proc/"));
    EXPECT_FALSE(cli::is_mount_point("/proc/self/nonexistent-quarro"));
}

}  // namespace
