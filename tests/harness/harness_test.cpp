// The test harness itself, on real mounts: what other tests rely on it for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/mounts.hpp"
#include "harness/real_parts.hpp"
#include "harness/temp_dir.hpp"
#include "harness/users.hpp"
#include "policy/mount_table.hpp"
#include "support/process.hpp"

namespace {

using harness::TempDir;
using harness::TestUser;

// The per-mount options of the topmost mount at `path`, or nothing when `path`
// is not a mount point.
std::optional<std::vector<std::string>> options_of_mount_at(const std::string& path) {
    // A table that cannot be read also gives nothing, so callers cannot tell that case from a path
    // that is not a mount point.
    auto table = policy::read_mount_table(policy::k_self_mountinfo);
    if (!table) return std::nullopt;
    std::optional<std::vector<std::string>> found;
    // There is no break: each later match replaces the earlier one, so when mounts are stacked at
    // the path the last listed entry is returned.
    for (const auto& entry : *table)
        if (entry.mount_point == path) found = entry.options;
    return found;
}

bool has_option(const std::vector<std::string>& options, const std::string& option) {
    // The match must be exact: a search for "nodev" does not match an option that only contains
    // it.
    return std::find(options.begin(), options.end(), option) != options.end();
}

// Creates the empty file `path` as `user` (real and effective ids, no
// supplementary groups); true when it worked.
bool create_file_as(const TestUser& user, const std::string& path) {
    // The child runs with the dropped ids while the test stays root; a touch refused by the kernel
    // gives false rather than an error, which the creation test relies on.
    support::ProcessSpec spec;
    spec.program = "setpriv";
    spec.argv = {"setpriv",
                 "--reuid=" + std::to_string(user.uid),
                 "--regid=" + std::to_string(user.gid),
                 "--clear-groups",
                 "--",
                 "touch",
                 path};
    const auto out = support::run_process(spec);
    // Both the launch and the command's exit must succeed for true.
    return out.ok() && out->success();
}

uid_t owner_of(const std::string& path) {
    struct stat status {};
    // On failure the check is recorded without stopping, and the zeroed struct yields uid 0, which
    // only an expected root owner would match.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_uid;
}

class HarnessMounts : public harness::RealPartsTest {
protected:
    // A source directory owned by the human with one file of the human's and
    // one of the other user's, and an empty target directory.
    void SetUp() override {
        RealPartsTest::SetUp();
        // GTEST_SKIP in the base SetUp only returns from that function, so this check is needed to
        // keep a skipped test from creating files and running commands.
        if (IsSkipped()) return;
        auto source = TempDir::create();
        auto target = TempDir::create();
        ASSERT_TRUE(source.ok() && target.ok());
        source_.emplace(std::move(source).value());
        target_.emplace(std::move(target).value());
        const TestUser& human = users().human;
        // Mode 0777 lets the other account create its file here too, since the file is created as
        // that account and not as root.
        ASSERT_TRUE(source_->chown(human.uid, human.gid, 0777).ok());
        ASSERT_TRUE(target_->chown(0, 0, 0755).ok());
        // The files are named after the accounts, giving "quarro-human.txt" and "quarro-other.txt"
        // that the tests below open by name.
        for (const auto* user : {&users().human, &users().other}) {
            const std::string file = *source_ / (user->name + ".txt");
            ASSERT_TRUE(create_file_as(*user, file)) << file;
        }
    }

    harness::IdMapping human_to_agent() const {
        // The order is uid from, uid to, gid from, gid to, as the four-id overload passes it on,
        // so files owned by the human appear as the agent's through the mount.
        return {users().human.uid, users().agent.uid, users().human.gid, users().agent.gid};
    }

    // Held as optionals so SetUp can build them from the Result of create() and leave them empty
    // for a skipped test.
    std::optional<TempDir> source_;
    std::optional<TempDir> target_;
};

TEST_F(HarnessMounts, IdmappedBindShowsTheHumansFilesAsTheAgents) {
    // The guard is a local, so it is destroyed before the fixture's directories, whose removal
    // refuses to enter a mount point.
    auto mount = harness::idmapped_bind(source_->path(), target_->path(), human_to_agent());
    ASSERT_TRUE(mount.ok()) << mount.error().message;

    const auto options = options_of_mount_at(target_->path());
    ASSERT_TRUE(options.has_value());
    EXPECT_TRUE(has_option(*options, "idmapped"));
    EXPECT_TRUE(has_option(*options, "nosuid"));
    EXPECT_TRUE(has_option(*options, "nodev"));

    EXPECT_EQ(owner_of(*target_ / "quarro-human.txt"), users().agent.uid);
    // Ids outside the map show as the overflow id.
    EXPECT_EQ(owner_of(*target_ / "quarro-other.txt"), 65534U);
    // The mapping lives on the mount only; through the source the same file keeps the human's uid.
    EXPECT_EQ(owner_of(*source_ / "quarro-human.txt"), users().human.uid);
}

TEST_F(HarnessMounts, CreationThroughTheMountIsStoredAsTheMappedSource) {
    auto mount = harness::idmapped_bind(source_->path(), target_->path(), human_to_agent());
    ASSERT_TRUE(mount.ok()) << mount.error().message;

    struct Case {
        const TestUser* creator;
        bool created;
    };
    // Only the mapped uid can create files through the mount; the stored owner is
    // the source uid. Everyone else gets EOVERFLOW.
    const Case cases[] = {
        {&users().agent, true},
        {&users().human, false},
        {&users().other, false},
    };
    // Each creator writes "by-<name>", so the cases never collide with one another or with the
    // fixture's files.
    for (const Case& c : cases) {
        const std::string name = "by-" + c.creator->name;
        EXPECT_EQ(create_file_as(*c.creator, *target_ / name), c.created) << name;
        struct stat status {};
        // The file is looked up through the source, so the stored, unmapped owner is the one
        // checked.
        const bool exists = ::lstat((*source_ / name).c_str(), &status) == 0;
        EXPECT_EQ(exists, c.created) << name;
        if (exists) {
            // A file the agent creates through the mount is mapped back and stored with the
            // human's ids.
            EXPECT_EQ(status.st_uid, users().human.uid) << name;
            EXPECT_EQ(status.st_gid, users().human.gid) << name;
        }
    }
}

TEST_F(HarnessMounts, GuardsDetachTheirMounts) {
    {
        auto idmapped = harness::idmapped_bind(source_->path(), target_->path(), human_to_agent());
        ASSERT_TRUE(idmapped.ok()) << idmapped.error().message;
        // Leaving this block destroys the guard, which detaches the mount.
        EXPECT_TRUE(options_of_mount_at(target_->path()).has_value());
    }
    EXPECT_FALSE(options_of_mount_at(target_->path()).has_value());

    auto tmpfs = harness::mount_tmpfs(target_->path(), "mode=0711");
    ASSERT_TRUE(tmpfs.ok()) << tmpfs.error().message;
    struct stat status {};
    ASSERT_EQ(::stat(target_->path().c_str(), &status), 0);
    // The mask drops the file-type bits and leaves the permission, setuid, setgid and sticky bits,
    // so the "mode=0711" mount data shows up as 0711 on the mount's root.
    EXPECT_EQ(status.st_mode & 07777, 0711U);
    ASSERT_TRUE(tmpfs->unmount().ok());
    EXPECT_FALSE(tmpfs->active());
    EXPECT_FALSE(options_of_mount_at(target_->path()).has_value());
}

TEST_F(HarnessMounts, FailuresNameThePathAndTheOsError) {
    const std::string missing = *target_ / "missing";
    // "missing" does not exist under the target, so mount(2) fails with ENOENT.
    const auto tmpfs = harness::mount_tmpfs(missing);
    ASSERT_FALSE(tmpfs.ok());
    EXPECT_EQ(tmpfs.error().message,
              "mount tmpfs on " + missing + ": No such file or directory (os error 2)");
    // Only the source is missing here, and the source is opened first, so the message names it.
    const auto bind = harness::idmapped_bind(missing, target_->path(), human_to_agent());
    ASSERT_FALSE(bind.ok());
    EXPECT_EQ(bind.error().message, "open " + missing + ": No such file or directory (os error 2)");
}

TEST_F(HarnessMounts, RemovalNeverReachesThroughAMount) {
    auto outer = TempDir::create();
    ASSERT_TRUE(outer.ok());
    const std::string inner = *outer / "mounted";
    ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
    // The mount is placed inside the outer directory, so any removal that went through it would
    // reach the fixture's source files.
    auto mount = harness::idmapped_bind(source_->path(), inner, human_to_agent());
    ASSERT_TRUE(mount.ok()) << mount.error().message;

    const auto removed = harness::remove_tree(outer->path());
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().message, "not removing " + inner + ": something is mounted there");
    // The human's file still being in the source shows that nothing was removed through the mount.
    EXPECT_EQ(::access((*source_ / "quarro-human.txt").c_str(), F_OK), 0);

    ASSERT_TRUE(mount->unmount().ok());
    // Once the mount is gone the removal succeeds; outer's own destructor then finds the path
    // missing, which remove_tree treats as success.
    EXPECT_TRUE(harness::remove_tree(outer->path()).ok());
    EXPECT_NE(::access(outer->path().c_str(), F_OK), 0);
}

TEST_F(HarnessMounts, TestUsersAreDistinctAccounts) {
    const auto& u = users();
    EXPECT_EQ(u.human.name, "quarro-human");
    EXPECT_EQ(u.agent.name, "opencode-agent");
    EXPECT_EQ(u.other.name, "quarro-other");
    EXPECT_EQ(u.agent.home, "/var/lib/opencode-agent");
    EXPECT_NE(u.human.uid, u.agent.uid);
    EXPECT_NE(u.human.uid, u.other.uid);
    EXPECT_NE(u.agent.uid, u.other.uid);
    // The human must not be root, or ownership checks against root could pass by accident.
    EXPECT_NE(u.human.uid, 0U);
}

// A plain test without the fixture, so it runs even when the process is not root.
TEST(HarnessUsers, AMissingAccountNamesTheSetUpScript) {
    const auto user = harness::look_up_user("quarro-no-such-user");
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().message,
              "no user quarro-no-such-user (run scripts/prepare-machine.sh as root)");
}

}  // namespace
