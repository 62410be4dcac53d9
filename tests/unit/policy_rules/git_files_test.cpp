// check_git_files and scan_git_tree on repositories made by git.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "policy/git_tree_scan.hpp"
#include "policy/repository_layout.hpp"
#include "repo_fixture.hpp"
#include "temp_root_fixture.hpp"

namespace {

using policy::check_git_files;
using policy::RefusalKind;
using policy::scan_git_tree;
using namespace policy_rules_test;

// The same message is expected for alternates and http-alternates, whatever their content and even
// when the entry is a dangling link.
constexpr char k_alternates[] =
    "refusing a repository with git alternates; they can read objects outside the export";

class GitFiles : public TempRootTest {
protected:
    // The outside tree mirrors git's names, so it can serve as link targets for pieces of the git
    // directory.
    void SetUp() override {
        repo_ = root_ + "/repo";
        ASSERT_TRUE(init_repository(repo_).ok());
        git_dir_ = repo_ + "/.git";
        ASSERT_TRUE(make_directories(root_ + "/outside/objects/info").ok());
        ASSERT_TRUE(make_directories(root_ + "/outside/refs").ok());
        ASSERT_TRUE(write_file(root_ + "/outside/config", "").ok());
        ASSERT_TRUE(write_file(root_ + "/outside/file", "").ok());
    }

    // Replaces `relative` below the git directory by a link to an outside copy.
    void symlink_git_path(const std::string& relative, const std::string& outside) {
        // The path must exist before it is replaced; packed-refs is created first for that reason.
        ASSERT_TRUE(remove_path(git_dir_ + "/" + relative).ok());
        ASSERT_TRUE(make_symlink(root_ + "/outside/" + outside, git_dir_ + "/" + relative).ok());
    }

    // An ASSERT inside this helper ends only the helper. Every refusal checked here is of kind
    // error.
    void expect_refusal(const policy::Checked<void>& result, const std::string& message) {
        ASSERT_FALSE(result.ok()) << "accepted; expected: " << message;
        EXPECT_EQ(result.error().message, message);
        EXPECT_EQ(result.error().kind, RefusalKind::error);
    }

    std::string repo_;
    std::string git_dir_;
};

TEST_F(GitFiles, AnOrdinaryCheckoutPasses) {
    // In an ordinary checkout, the common directory and the git directory are the same.
    const auto result = check_git_files(git_dir_, git_dir_);
    EXPECT_TRUE(result.ok()) << result.error().message;
}

struct LinkCase {
    const char* relative;  // below the git directory
    const char* outside;   // the link's target below the outside directory
    const char* message;
};

class SymlinkedGitFile : public GitFiles, public testing::WithParamInterface<LinkCase> {};

TEST_P(SymlinkedGitFile, IsRefused) {
    // A fresh repository has no packed-refs file; pack-refs --all writes one so there is something
    // to replace with a link.
    if (std::string(GetParam().relative) == "packed-refs") {
        ASSERT_TRUE(run_git(repo_, {"pack-refs", "--all"}).ok());
    }
    symlink_git_path(GetParam().relative, GetParam().outside);
    expect_refusal(check_git_files(git_dir_, git_dir_), GetParam().message);
}

// Top-level items are refused by name. Deeper links are found by the tree scans and named relative
// to the scanned tree, so "refs/heads" is reported as "heads".
INSTANTIATE_TEST_SUITE_P(
    Table, SymlinkedGitFile,
    testing::Values(
        LinkCase{"objects", "objects", "refusing a symlinked git objects"},
        LinkCase{"refs", "refs", "refusing a symlinked git refs"},
        LinkCase{"config", "config", "refusing a symlinked git config"},
        LinkCase{"HEAD", "file", "refusing a symlinked git HEAD"},
        LinkCase{"packed-refs", "file", "refusing a symlinked git packed-refs"},
        // deeper down: found by the scans, named relative to the tree
        LinkCase{"refs/heads", "refs", "refusing a symlinked git refs entry: heads"},
        LinkCase{"refs/heads/main", "file", "refusing a symlinked git refs entry: heads/main"},
        LinkCase{"objects/info", "objects/info", "refusing a symlinked git objects entry: info"}));

TEST_F(GitFiles, ALinkDeepUnderRefsIsNamedByItsPathBelowRefs) {
    ASSERT_TRUE(make_directories(git_dir_ + "/refs/heads/feat/deep/er").ok());
    ASSERT_TRUE(make_symlink("/etc/passwd", git_dir_ + "/refs/heads/feat/deep/er/evil").ok());
    expect_refusal(check_git_files(git_dir_, git_dir_),
                   "refusing a symlinked git refs entry: heads/feat/deep/er/evil");
}

// Only the items that are checked by name and the scanned trees are looked at, so a link elsewhere
// passes.
TEST_F(GitFiles, ALinkThatGitIgnoresElsewhereInTheGitDirectoryIsNotLookedAt) {
    ASSERT_TRUE(make_symlink(root_ + "/outside/file", git_dir_ + "/description-link").ok());
    EXPECT_TRUE(check_git_files(git_dir_, git_dir_).ok());
}

TEST_F(GitFiles, AlternatesAreRefusedEvenEmpty) {
    ASSERT_TRUE(make_directories(git_dir_ + "/objects/info").ok());
    ASSERT_TRUE(write_file(git_dir_ + "/objects/info/alternates", "").ok());
    expect_refusal(check_git_files(git_dir_, git_dir_), k_alternates);
}

TEST_F(GitFiles, HttpAlternatesAreRefused) {
    ASSERT_TRUE(make_directories(git_dir_ + "/objects/info").ok());
    ASSERT_TRUE(write_file(git_dir_ + "/objects/info/http-alternates", "http://x\n").ok());
    expect_refusal(check_git_files(git_dir_, git_dir_), k_alternates);
}

TEST_F(GitFiles, AlternatesAsADanglingLinkAreStillRefused) {
    ASSERT_TRUE(make_directories(git_dir_ + "/objects/info").ok());
    ASSERT_TRUE(make_symlink("/nowhere", git_dir_ + "/objects/info/alternates").ok());
    expect_refusal(check_git_files(git_dir_, git_dir_), k_alternates);
}

class LinkedWorktree : public GitFiles {
protected:
    void SetUp() override {
        GitFiles::SetUp();
        // Stops when the base SetUp has already failed fatally.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(run_git(repo_, {"worktree", "add", "-q", "-b", "feat/wt", root_ + "/wt"}).ok());
        // --path-format=absolute makes the git directory comparable with git_dir_ by plain string
        // equality.
        auto dir = git_line(root_ + "/wt", {"rev-parse", "--path-format=absolute", "--git-dir"});
        ASSERT_TRUE(dir.ok()) << dir.error().message;
        worktree_git_dir_ = *dir;
        ASSERT_EQ(worktree_git_dir_, git_dir_ + "/worktrees/wt");
    }

    std::string worktree_git_dir_;
};

TEST_F(LinkedWorktree, Passes) {
    const auto result = check_git_files(git_dir_, worktree_git_dir_);
    EXPECT_TRUE(result.ok()) << result.error().message;
}

TEST_F(LinkedWorktree, ItsOwnGitFilesMustNotBeLinks) {
    // Each name is replaced by a link, checked and then restored, so that each refusal is caused
    // by that name alone.
    for (const char* name : {"HEAD", "index", "commondir", "gitdir", "packed-refs"}) {
        SCOPED_TRACE(name);
        const std::string path = worktree_git_dir_ + "/" + name;
        const std::string saved = path + ".saved";
        // ENOENT is accepted for files the worktree may not have; the link is then made in their
        // place.
        ASSERT_EQ(::rename(path.c_str(), saved.c_str()) == 0 || errno == ENOENT, true);
        ASSERT_TRUE(make_symlink(root_ + "/outside/file", path).ok());
        expect_refusal(check_git_files(git_dir_, worktree_git_dir_),
                       std::string("refusing a symlinked worktree git ") + name);
        ASSERT_TRUE(remove_path(path).ok());
        ::rename(saved.c_str(), path.c_str());
    }
}

// The index is only checked in a linked worktree (see the loop above); in an ordinary checkout a
// linked index passes.
TEST_F(GitFiles, ASymlinkedIndexOfAnOrdinaryCheckoutIsNotLookedAt) {
    const std::string index = git_dir_ + "/index";
    ASSERT_TRUE(::rename(index.c_str(), (root_ + "/outside/index").c_str()) == 0);
    ASSERT_TRUE(make_symlink(root_ + "/outside/index", index).ok());
    const auto result = check_git_files(git_dir_, git_dir_);
    EXPECT_TRUE(result.ok()) << result.error().message;
}

TEST_F(GitFiles, ScanOfAMissingOrNonDirectoryTreePasses) {
    // Nothing to scan counts as a pass, whether the path is missing or is a plain file.
    EXPECT_TRUE(scan_git_tree(root_ + "/none", "objects").ok());
    EXPECT_TRUE(scan_git_tree(root_ + "/outside/file", "objects").ok());
}

TEST_F(GitFiles, ScanFollowsTheTopLinkButNoLinkBelow) {
    // The directory itself is read through a link (check_git_files refuses a
    // linked objects/refs before it scans); entries below are never followed.
    ASSERT_TRUE(make_symlink(git_dir_ + "/refs", root_ + "/refs-link").ok());
    EXPECT_TRUE(scan_git_tree(root_ + "/refs-link", "refs").ok());
    // The link points at its own directory. It is reported under its path below the scanned tree,
    // even though the scan was entered through refs-link.
    ASSERT_TRUE(make_symlink(".", git_dir_ + "/refs/tags/self").ok());
    expect_refusal(scan_git_tree(root_ + "/refs-link", "refs"),
                   "refusing a symlinked git refs entry: tags/self");
}

// While it lives, this thread works without the capabilities that let root
// read any directory, so that permission bits apply to root as to the owner.
class WithoutDacOverride {
public:
    WithoutDacOverride() {
        // With version 3, capget fills two data structs, holding the low and high 32 capability
        // bits. If it fails, active_ stays false and nothing is changed.
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Both capability numbers are below 32, so they sit in element 0. Only the effective set
        // is cut; the permitted set is kept, so the saved sets can be restored later.
        reduced[0].effective &= ~(1U << CAP_DAC_OVERRIDE | 1U << CAP_DAC_READ_SEARCH);
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutDacOverride() {
        // Restores only when the drop succeeded.
        if (active_) (void)::syscall(SYS_capset, &header_, saved_);
    }
    WithoutDacOverride(const WithoutDacOverride&) = delete;
    WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;
    bool active() const { return active_; }

private:
    // pid 0 names the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

TEST_F(GitFiles, ScanRefusesAnUnlistableDirectory) {
    ASSERT_TRUE(make_directories(git_dir_ + "/refs/locked").ok());
    // Mode 0 makes the directory unlistable, but root with the dropped capabilities could still
    // read it, hence the guard below.
    ASSERT_EQ(::chmod((git_dir_ + "/refs/locked").c_str(), 0), 0);
    {
        const WithoutDacOverride as_owner;
        ASSERT_TRUE(as_owner.active()) << std::strerror(errno);
        // The scan must refuse with the OS error, EACCES (13), rather than skip the directory.
        expect_refusal(scan_git_tree(git_dir_ + "/refs", "refs"),
                       "could not validate git refs: Permission denied (os error 13)");
    }
    // Restores the mode so the directory can be listed and removed again.
    ASSERT_EQ(::chmod((git_dir_ + "/refs/locked").c_str(), 0700), 0);
}

}  // namespace
