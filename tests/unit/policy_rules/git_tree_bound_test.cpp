// The entry bound of scan_git_tree, on a real tree of a million entries (on a
// tmpfs of the test's own, which vanishes with it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "harness/mounts.hpp"
#include "harness/real_parts.hpp"
#include "harness/temp_dir.hpp"
#include "policy/git_tree_scan.hpp"
#include "support/unique_fd.hpp"

namespace {

// Each test gets its own fresh directory with a tmpfs mounted on it. tmpfs_ is declared after
// dir_, so it is destroyed first, before the directory it sits on.
class GitTreeBound : public harness::RealPartsTest {
protected:
    void SetUp() override {
        RealPartsTest::SetUp();
        // When the base fixture has skipped the test, no directory is made and nothing is mounted.
        if (IsSkipped()) return;
        auto dir = harness::TempDir::create();
        ASSERT_TRUE(dir.ok()) << dir.error().message;
        dir_.emplace(std::move(dir).value());
        auto tmpfs = harness::mount_tmpfs(dir_->path(), "mode=0700");
        ASSERT_TRUE(tmpfs.ok()) << tmpfs.error().message;
        tmpfs_.emplace(std::move(tmpfs).value());
    }

    // `directories` directories of `files` empty files each below the tree.
    void fill(int directories, int files) {
        // All entries are created relative to directory handles, so a path is never rebuilt for
        // each file.
        support::UniqueFd root(::open(dir_->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root.valid());
        for (int d = 0; d < directories; ++d) {
            const std::string name = "d" + std::to_string(d);
            ASSERT_EQ(::mkdirat(root.get(), name.c_str(), 0755), 0);
            support::UniqueFd sub(
                ::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(sub.valid());
            for (int f = 0; f < files; ++f)
                ASSERT_EQ(::mknodat(sub.get(), std::to_string(f).c_str(), S_IFREG | 0644, 0), 0);
        }
    }

    std::optional<harness::TempDir> dir_;
    std::optional<harness::MountGuard> tmpfs_;
};

// 1,000 directories plus 1,000 × 999 files make exactly 1,000,000 entries; one more file gives
// 1,000,001, which has to be refused.
TEST_F(GitTreeBound, ExactlyAMillionEntriesPassAndOneMoreIsRefused) {
    // 1,000 directories holding 999 files each: 1,000,000 entries.
    fill(1000, 999);
    const auto at_bound = policy::scan_git_tree(dir_->path(), "objects");
    EXPECT_TRUE(at_bound.ok()) << at_bound.error().message;

    ASSERT_EQ(::mknodat(AT_FDCWD, (dir_->path() + "/one-more").c_str(), S_IFREG | 0644, 0), 0);
    const auto over = policy::scan_git_tree(dir_->path(), "objects");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message, "refusing git objects: too many entries to validate");
    EXPECT_EQ(over.error().kind, policy::RefusalKind::error);
}

}  // namespace
