#include "cli/mount_points.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UnescapeToBytes, DecodesThreeOctalDigitsToOneByte) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a\\040b", "/a b"},
        {"\\011\\012\\134", "\t\n\\"},
        {"\\377", "\xff"},               // a raw byte, not U+00FF
        {"\\777", std::string("\xff")},  // 511 modulo 256
        {"\\400", std::string(1, '\0')},
        {"\\\\134", "\\\\"},
        {"\\04", "\\04"},
        {"x\\0", "x\\0"},
        {"\\08a", "\\08a"},
        {"\\", "\\"},
        {"caf\xc3\xa9\\040", "caf\xc3\xa9 "},
        {"\xff\\040", "\xff "},
    };
    for (const auto& [field, expected] : cases)
        EXPECT_EQ(cli::unescape_to_bytes(field), expected) << field;
}

TEST(ParseMountPoints, KeepsBytesThatAreNotUtf8) {
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 8:1 /u/p /coding/\xff\\040x rw,nosuid,nodev,relatime,idmapped shared:1 - ext4 "
        "/dev/sda1 rw\r\n"
        "short line only\n"
        "\n"
        "24 22 0:5 / /five rw\n"
        "25 22 0:6 / /opt rw master:3 idmapped - tmpfs t rw";
    const auto lines = cli::parse_mount_points(table);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].mount_point, "/");
    EXPECT_EQ(lines[0].labels, (std::vector<std::string>{"rw", "relatime", "shared:1"}));
    EXPECT_EQ(lines[1].mount_point, "/coding/\xff x");
    EXPECT_EQ(lines[1].labels, (std::vector<std::string>{"rw", "nosuid", "nodev", "relatime",
                                                         "idmapped", "shared:1"}));
    EXPECT_EQ(lines[2].mount_point, "/five");
    EXPECT_EQ(lines[2].labels, (std::vector<std::string>{"rw"}));
    EXPECT_EQ(lines[3].mount_point, "/opt");
    EXPECT_EQ(lines[3].labels, (std::vector<std::string>{"rw", "master:3", "idmapped"}));
}

TEST(ParseMountPoints, SplitsAtSingleSpaces) {
    // Two spaces make an empty field, which shifts the mount point.
    const auto lines = cli::parse_mount_points("1 2  3:4 / /x rw\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].mount_point, "/");
}

TEST(IsMountPoint, TheRootIsAlwaysOneInThisProcess) {
    EXPECT_TRUE(cli::is_mount_point("/"));
    EXPECT_TRUE(cli::is_mount_point("//"));
    EXPECT_TRUE(cli::is_mount_point("/proc/"));
    EXPECT_FALSE(cli::is_mount_point("/proc/self/nonexistent-quarro"));
}

}  // namespace
