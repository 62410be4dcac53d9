// check_repository_layout on real idmapped exports, with the repository root
// and git directories asked of git as the bridge asks for them.
#include "policy/repository_layout.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "export_fixture.hpp"
#include "policy/request_path.hpp"
#include "repo_fixture.hpp"

namespace {

using policy::RefusalKind;
using namespace policy_rules_test;

// Expected message shared by every test where a .git file points at a git directory outside the
// bridge user's exports. expect_refusal compares it with EXPECT_EQ, so it must match the policy's
// text exactly.
constexpr char k_not_under_export[] =
    "git directory is not under an exported repository (for a linked worktree, export its main "
    "checkout too)";

// Fixture that runs the whole pipeline, from an agent-side request path to the repository layout
// verdict. It uses ExportFixture's host and coding roots, its export table and its bridge uid.
class RepositoryLayout : public ExportFixture {
protected:
    // The whole check for a request naming `agent_path`: the path is resolved,
    // git is asked in the host path, and the layout is judged.
    policy::Checked<std::string> check(const std::string& agent_path) {
        // The table is read once, so resolution and the layout check judge against the same
        // entries.
        const auto entries = table();
        auto resolved = policy::resolve_request_path(agent_path, coding_, entries, bridge_uid());
        // A resolution refusal is returned unchanged, so a path that was never exported reaches
        // the test with its own message.
        if (!resolved.ok()) return support::fail(resolved.error());
        // git runs in the resolved host path, so a request for a subdirectory such as agent/src
        // still reports the checkout root host/proj.
        auto top = git_line(resolved->host_path, {"rev-parse", "--show-toplevel"});
        EXPECT_TRUE(top.ok()) << top.error().message;
        // Both directory queries run from the top level, not from the requested subdirectory.
        // --path-format=absolute makes git print absolute paths, and the layout check compares
        // these with the export sources.
        auto common = git_line(*top, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
        EXPECT_TRUE(common.ok()) << common.error().message;
        auto git = git_line(*top, {"rev-parse", "--path-format=absolute", "--git-dir"});
        EXPECT_TRUE(git.ok()) << git.error().message;
        // Each git failure has already been reported by its EXPECT_TRUE. Turning it into a refusal
        // keeps the code from dereferencing an error value.
        if (!top.ok() || !common.ok() || !git.ok()) return policy::refuse("git failed in the test");
        // host_source is the export's host directory chosen during resolution. The layout check
        // gets the same table and uid that resolution used.
        return policy::check_repository_layout(*top, *common, *git, resolved->host_source, coding_,
                                               entries, bridge_uid());
    }

    // Requires a refusal of kind error with exactly this message. On an unexpected pass it prints
    // the root that was accepted.
    void expect_refusal(const std::string& agent_path, const std::string& message) {
        const auto result = check(agent_path);
        ASSERT_FALSE(result.ok()) << agent_path << " passed as " << *result;
        EXPECT_EQ(result.error().message, message);
        EXPECT_EQ(result.error().kind, RefusalKind::error);
    }

    // An exported repository host/<name>, made by git, given to the human.
    std::string exported_repository(const std::string& name) {
        const std::string agent = export_directory(name);
        EXPECT_TRUE(init_repository(host_ + "/" + name).ok());
        // The handover comes after init_repository, so it also covers the files git created.
        give_to_human(host_ + "/" + name);
        return agent;
    }

    // An exported directory host/<name> whose .git file says `gitdir`.
    std::string exported_gitfile_checkout(const std::string& name, const std::string& gitdir) {
        const std::string agent = export_directory(name);
        // The .git file is written by hand with no repository behind it, so the checkout's git
        // directory is whatever `gitdir` names.
        EXPECT_TRUE(write_file(host_ + "/" + name + "/.git", "gitdir: " + gitdir + "\n").ok());
        return agent;
    }
};

// Both the export itself and a subdirectory inside it must yield the same root, host/proj.
TEST_F(RepositoryLayout, AnOrdinaryCheckoutPassesWithItsCanonicalRoot) {
    const std::string agent = exported_repository("proj");
    ASSERT_TRUE(make_directories(host_ + "/proj/src").ok());
    for (const std::string& request : {agent, agent + "/src"}) {
        const auto root = check(request);
        ASSERT_TRUE(root.ok()) << request << ": " << root.error().message;
        EXPECT_EQ(*root, host_ + "/proj");
    }
}

// git init runs at host/mono, but only host/mono/sub is exported, so --show-toplevel reports a
// root above the export's source.
TEST_F(RepositoryLayout, ARepositoryRootAboveTheExportIsRefused) {
    ASSERT_TRUE(init_repository(host_ + "/mono").ok());
    const std::string agent = export_directory("mono/sub");
    expect_refusal(agent, "repository root is outside the export");
}

// main's .git is named two ways: by its agent-side path and by its host path. Both are accepted,
// and the root returned is the borrowing checkout, not proj.
TEST_F(RepositoryLayout, AGitFileIntoAnotherOwnedExportPasses) {
    const std::string main = exported_repository("proj");
    // Reached through the agent's side of the other export...
    exported_gitfile_checkout("via-agent-side", main + "/.git");
    const auto through_agent_side = check(coding_ + "/via-agent-side");
    ASSERT_TRUE(through_agent_side.ok()) << through_agent_side.error().message;
    EXPECT_EQ(*through_agent_side, host_ + "/via-agent-side");
    // ...or through its host directory.
    exported_gitfile_checkout("via-host-side", host_ + "/proj/.git");
    const auto through_host_side = check(coding_ + "/via-host-side");
    ASSERT_TRUE(through_host_side.ok()) << through_host_side.error().message;
}

// The repository lives under root_/private, which no export covers.
TEST_F(RepositoryLayout, AGitFileIntoANonExportedDirectoryIsRefused) {
    ASSERT_TRUE(init_repository(root_ + "/private/repo").ok());
    exported_gitfile_checkout("borrower", root_ + "/private/repo/.git");
    expect_refusal(coding_ + "/borrower", k_not_under_export);
}

// The foreign export is mapped but owned by users().other. So neither its agent path nor its host
// path counts as an export of the bridge user.
TEST_F(RepositoryLayout, AGitFileIntoAnExportOfAnotherUserIsRefused) {
    const std::string foreign = export_directory("foreign", users().other.uid, users().other.gid);
    ASSERT_TRUE(init_repository(host_ + "/foreign").ok());
    exported_gitfile_checkout("borrower-agent-side", foreign + "/.git");
    expect_refusal(coding_ + "/borrower-agent-side", k_not_under_export);
    exported_gitfile_checkout("borrower-host-side", host_ + "/foreign/.git");
    expect_refusal(coding_ + "/borrower-host-side", k_not_under_export);
}

// The common directory host/ws/main/.git lies inside the same export as the worktree. The root
// reported is the worktree itself.
TEST_F(RepositoryLayout, ALinkedWorktreeOfAnExportedCheckoutPasses) {
    // One export holds the main checkout and its linked worktree.
    const std::string agent = export_directory("ws");
    ASSERT_TRUE(init_repository(host_ + "/ws/main").ok());
    ASSERT_TRUE(
        run_git(host_ + "/ws/main", {"worktree", "add", "-q", "-b", "feat/wt", host_ + "/ws/wt"})
            .ok());
    const auto root = check(agent + "/wt");
    ASSERT_TRUE(root.ok()) << root.error().message;
    EXPECT_EQ(*root, host_ + "/ws/wt");
}

TEST_F(RepositoryLayout, ALinkedWorktreeWithASymlinkedIndexIsRefused) {
    const std::string agent = export_directory("ws");
    ASSERT_TRUE(init_repository(host_ + "/ws/main").ok());
    ASSERT_TRUE(
        run_git(host_ + "/ws/main", {"worktree", "add", "-q", "-b", "feat/wt", host_ + "/ws/wt"})
            .ok());
    // The worktree's own index lives under the main checkout's .git/worktrees/wt. It is moved out
    // of the export and replaced by a symlink to the moved file.
    const std::string index = host_ + "/ws/main/.git/worktrees/wt/index";
    ASSERT_EQ(::rename(index.c_str(), (root_ + "/stolen-index").c_str()), 0);
    ASSERT_TRUE(make_symlink(root_ + "/stolen-index", index).ok());
    expect_refusal(agent + "/wt", "refusing a symlinked worktree git index");
    // The main checkout's own index is not a worktree file: it passes.
    EXPECT_TRUE(check(agent + "/main").ok());
}

// One table row: a path below .git, an optional link target, and the expected refusal message.
struct LinkCase {
    const char* name;    // below .git, replaced by a link
    const char* target;  // the link's target; null: the original, moved outside
    const char* message;
};

class SymlinkedGitPath : public RepositoryLayout, public testing::WithParamInterface<LinkCase> {};

TEST_P(SymlinkedGitPath, IsRefused) {
    const std::string agent = exported_repository("proj");
    const std::string git_dir = host_ + "/proj/.git";
    // pack-refs --all makes git write .git/packed-refs, so the packed-refs row has a real file to
    // move.
    ASSERT_TRUE(run_git(host_ + "/proj", {"pack-refs", "--all"}).ok());
    const std::string target = git_dir + "/" + GetParam().name;
    std::string link_target = root_ + "/outside";
    // With a target, the original is deleted and the link points at that target; HEAD's target
    // refs/heads/main is relative to .git. With null, the original is moved to root_/outside and
    // linked back, so git still sees the same contents through the link.
    if (GetParam().target) {
        ASSERT_TRUE(remove_path(target).ok());
        link_target = GetParam().target;
    } else {
        ASSERT_EQ(::rename(target.c_str(), link_target.c_str()), 0) << target;
    }
    ASSERT_TRUE(make_symlink(link_target, target).ok());
    expect_refusal(agent, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SymlinkedGitPath,
    testing::Values(LinkCase{"objects", nullptr, "refusing a symlinked git objects"},
                    LinkCase{"refs", nullptr, "refusing a symlinked git refs"},
                    LinkCase{"config", nullptr, "refusing a symlinked git config"},
                    // git itself accepts a HEAD that links to a ref, the old form
                    LinkCase{"HEAD", "refs/heads/main", "refusing a symlinked git HEAD"},
                    LinkCase{"packed-refs", nullptr, "refusing a symlinked git packed-refs"},
                    LinkCase{"refs/tags", nullptr, "refusing a symlinked git refs entry: tags"}));

// The refs check descends through nested directories. The message names the offending entry by its
// path relative to refs.
TEST_F(RepositoryLayout, ALinkDeepUnderRefsIsRefused) {
    const std::string agent = exported_repository("proj");
    ASSERT_TRUE(make_directories(host_ + "/proj/.git/refs/heads/feat/a/b").ok());
    ASSERT_TRUE(make_symlink("/etc/passwd", host_ + "/proj/.git/refs/heads/feat/a/b/evil").ok());
    expect_refusal(agent, "refusing a symlinked git refs entry: heads/feat/a/b/evil");
}

TEST_F(RepositoryLayout, AlternatesAreRefused) {
    const std::string agent = exported_repository("proj");
    const std::string info = host_ + "/proj/.git/objects/info";
    ASSERT_TRUE(make_directories(info).ok());
    // Each file is created, refused, then removed before the next one, so each name is tested
    // alone.
    for (const char* name : {"alternates", "http-alternates"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(write_file(info + "/" + name, "").ok());
        expect_refusal(agent,
                       "refusing a repository with git alternates; they can read objects outside "
                       "the export");
        ASSERT_TRUE(remove_path(info + "/" + name).ok());
    }
    // With both alternates files gone, the same repository passes again.
    EXPECT_TRUE(check(agent).ok());
}

}  // namespace
