/*
 * Tests two checks on a candidate export root. mount_id_listed looks for a mount id in the first
 * field of parsed mount-table entries. verify_export_root, given descriptors for a parent and a
 * child directory, rejects a child that sits on its parent's mount.
 */
#include "cli/export_root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "harness/temp_dir.hpp"
#include "policy/mount_table.hpp"
#include "support/unique_fd.hpp"

namespace {

TEST(MountIdListed, MatchesTheFirstFieldOfALine) {
    // The third line's mount point holds an escaped space followed by 612. A match must come from
    // the first field only, never from that text or from the parent-id field.
    const std::string table =
        "21 1 0:20 / /proc rw - proc proc rw\n"
        "612 21 8:1 /u/app /var/lib/opencode-agent/coding/app rw,idmapped - ext4 /dev/sda1 rw\n"
        "7 612 0:9 / /x\\040612 rw - tmpfs t rw";
    const auto entries = policy::parse_mount_table(table);
    EXPECT_TRUE(cli::mount_id_listed(entries, 21));
    EXPECT_TRUE(cli::mount_id_listed(entries, 612));
    EXPECT_TRUE(cli::mount_id_listed(entries, 7));
    EXPECT_FALSE(cli::mount_id_listed(entries, 1));   // a parent id only
    EXPECT_FALSE(cli::mount_id_listed(entries, 61));  // a prefix of an id
    EXPECT_FALSE(cli::mount_id_listed(entries, 0));
    EXPECT_FALSE(cli::mount_id_listed({}, 21));
}

TEST(VerifyExportRoot, ADirectoryOnItsParentsMountIsNoMountPoint) {
    harness::TempDir dir;
    dir.make_dir("sub");
    support::UniqueFd parent(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    support::UniqueFd child(::openat(parent.get(), "sub", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent && child);
    // Both descriptors report the same mount id, which is exactly the condition verify_export_root
    // must turn into "not a mount point".
    EXPECT_EQ(cli::mount_id_of(parent.get()).value(), cli::mount_id_of(child.get()).value());
    const auto verified =
        cli::verify_export_root(parent.get(), child.get(), {}, "/coding", {std::nullopt, 0});
    EXPECT_EQ(verified.error(), "not a mount point");
}

}  // namespace
