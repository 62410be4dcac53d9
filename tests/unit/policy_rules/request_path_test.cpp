// resolve_request_path, owned_export_sources and the worktree hint on real
// idmapped exports.
#include "policy/request_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "export_fixture.hpp"
#include "repo_fixture.hpp"

namespace {

using policy::RefusalKind;
using policy::resolve_request_path;
using namespace policy_rules_test;

// Separator placed between the not-exported message and a worktree hint.
constexpr char k_dash[] = " \xE2\x80\x94 ";
// Hint used when a worktree's main checkout cannot be matched to an export. specific_hint is the
// same text with the export's mount point inserted.
constexpr char k_generic_hint[] =
    "this is a git worktree, not an export; pass the exported main checkout as `repo` and the "
    "worktree's branch name as `branch`";

class RequestPath : public ExportFixture {
protected:
    // Requires resolution to refuse with kind not_exported, not error, and with exactly this
    // message.
    void expect_not_exported(const std::string& path, const std::string& message) {
        const auto result = resolve_request_path(path, coding_, table(), bridge_uid());
        ASSERT_FALSE(result.ok()) << path << " resolved to " << result->host_path;
        EXPECT_EQ(result.error().message, message);
        EXPECT_EQ(result.error().kind, RefusalKind::not_exported);
    }

    std::string specific_hint(const std::string& mount_point) {
        return "this is a git worktree, not an export; pass the exported main checkout " +
               mount_point + " as `repo` and the worktree's branch name as `branch`";
    }
};

// For the export root, host_path equals host_source, and the entry found is the export's own mount
// point.
TEST_F(RequestPath, TheExportItselfResolvesToItsHostDirectory) {
    const std::string agent = export_directory("proj");
    const auto result = resolve_request_path(agent, coding_, table(), bridge_uid());
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->entry.mount_point, agent);
    EXPECT_EQ(result->host_source, host_ + "/proj");
    EXPECT_EQ(result->host_path, host_ + "/proj");
}

// Three cases: a plain subdirectory; missing components with a trailing slash, which give the
// future path without the slash; and "." and ".." folded by name. In the last case
// agent/./src/../other maps to host/proj/other even though other does not exist.
TEST_F(RequestPath, ASubdirectoryThatDoesNotExistYetResolvesToItsFuturePath) {
    const std::string agent = export_directory("proj");
    ASSERT_TRUE(make_directories(host_ + "/proj/src").ok());
    for (const auto& [request, host] :
         {std::pair{agent + "/src", host_ + "/proj/src"},
          std::pair{agent + "/src/new/dir/", host_ + "/proj/src/new/dir"},
          std::pair{agent + "/./src/../other", host_ + "/proj/other"}}) {
        const auto result = resolve_request_path(request, coding_, table(), bridge_uid());
        ASSERT_TRUE(result.ok()) << request << ": " << result.error().message;
        EXPECT_EQ(result->host_path, host) << request;
    }
}

// The relative link "real" is followed. The result is the target's host path, not the link's name.
TEST_F(RequestPath, ALinkInsideTheExportMayStayInside) {
    const std::string agent = export_directory("proj");
    ASSERT_TRUE(make_directories(host_ + "/proj/real").ok());
    ASSERT_TRUE(make_symlink("real", host_ + "/proj/inside").ok());
    const auto result = resolve_request_path(agent + "/inside", coding_, table(), bridge_uid());
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->host_path, host_ + "/proj/real");
}

// Both the link and a path through it are refused. The message quotes the request as given, not
// where the link points.
TEST_F(RequestPath, ALinkToEtcEscapesTheExport) {
    const std::string agent = export_directory("proj");
    ASSERT_TRUE(make_symlink("/etc", host_ + "/proj/etc-link").ok());
    expect_not_exported(agent + "/etc-link", "path escapes the export: " + agent + "/etc-link");
    expect_not_exported(agent + "/etc-link/passwd",
                        "path escapes the export: " + agent + "/etc-link/passwd");
}

// The link points at another export's mount point. Crossing into it from proj still counts as
// escaping, even though the target is exported.
TEST_F(RequestPath, ALinkToAnotherExportsAgentSideEscapesToo) {
    const std::string agent = export_directory("proj");
    const std::string other = export_directory("proj2");
    ASSERT_TRUE(make_symlink(other, host_ + "/proj/sideways").ok());
    expect_not_exported(agent + "/sideways", "path escapes the export: " + agent + "/sideways");
}

// A link whose target is missing cannot be resolved, and the operating system's error text is
// passed through in the message.
TEST_F(RequestPath, ADanglingLinkCannotBeResolved) {
    const std::string agent = export_directory("proj");
    ASSERT_TRUE(make_symlink("/nonexistent-for-quarro-tests/x", host_ + "/proj/dangling").ok());
    expect_not_exported(agent + "/dangling/x",
                        "could not resolve the requested path: No such file or directory (os "
                        "error 2)");
}

// Ownership is checked for the export root and for any path below it. The message names the
// export's mount point, not the requested subpath.
TEST_F(RequestPath, AnExportOwnedByAnotherUserIsRefused) {
    const std::string agent = export_directory("foreign", users().other.uid, users().other.gid);
    expect_not_exported(agent, "export is not owned by the bridge user: " + agent);
    expect_not_exported(agent + "/sub", "export is not owned by the bridge user: " + agent);
}

// Refused cases: the coding root with and without a slash, a path outside it, an unmounted
// directory and a path below it, a ".." that leaves proj for that directory, and coding/worktrees.
TEST_F(RequestPath, PathsThatNoExportCoversAreRefused) {
    export_directory("proj");
    ASSERT_TRUE(make_directories(coding_ + "/unmounted").ok());
    for (const std::string& path :
         {coding_, coding_ + "/", std::string("/tmp/x"), coding_ + "/unmounted",
          coding_ + "/unmounted/x", coding_ + "/proj/../unmounted", coding_ + "/worktrees"}) {
        // The expected message quotes the normalized path: the trailing slash is dropped and ".."
        // is folded; other paths appear as given.
        std::string normalized = path;
        if (path == coding_ + "/") normalized = coding_;
        if (path == coding_ + "/proj/../unmounted") normalized = coding_ + "/unmounted";
        expect_not_exported(path, "not a live quarro export: " + normalized);
    }
}

// Results follow table order. The foreign entry between the two is skipped for the bridge uid and
// is the only result for the other uid.
TEST_F(RequestPath, OwnedExportSourcesListTheHumansExportsInTableOrder) {
    export_directory("proj");
    export_directory("foreign", users().other.uid, users().other.gid);
    export_directory("proj2");
    EXPECT_EQ(policy::owned_export_sources(table(), coding_, bridge_uid()),
              (std::vector<std::string>{host_ + "/proj", host_ + "/proj2"}));
    EXPECT_EQ(policy::owned_export_sources(table(), coding_, users().other.uid),
              (std::vector<std::string>{host_ + "/foreign"}));
}

// The worktree is created under coding_/worktrees, outside every export, so resolution fails.
// git's .git file there leads back to proj, so the hint names proj's mount point.
TEST_F(RequestPath, AWorktreeTheAgentMadeNamesTheExportedMainCheckout) {
    const std::string agent = export_directory("proj");
    ASSERT_TRUE(init_repository(host_ + "/proj").ok());
    give_to_human(host_ + "/proj");
    // The agent makes its linked worktree the way it would: git on its side.
    const std::string worktree = coding_ + "/worktrees/wt";
    auto added =
        run_as_agent({"git", "-C", agent, "worktree", "add", "-q", "-b", "feat/wt", worktree});
    ASSERT_TRUE(added.ok()) << added.error().message;

    // A path below the worktree that does not exist yet gets the same hint as the worktree itself.
    for (const std::string& request : {worktree, worktree + "/sub/not-yet"}) {
        const auto result = resolve_request_path(request, coding_, table(), bridge_uid());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message,
                  "not a live quarro export: " + request + k_dash + specific_hint(agent));
        EXPECT_EQ(result.error().kind, RefusalKind::not_exported);
    }
}

// One .git file content, and whether the hint should name the proj export.
struct GitFileCase {
    const char* content;  // {C} stands for the coding root
    bool specific;        // the hint names coding/proj
};

class WorktreeHint : public RequestPath, public testing::WithParamInterface<GitFileCase> {};

// The request is a subdirectory of the worktree, so the hint search has to go up one level to find
// the .git file.
TEST_P(WorktreeHint, FollowsTheFirstGitdirLine) {
    const std::string agent = export_directory("proj");
    const std::string worktree = coding_ + "/worktrees/wt";
    ASSERT_TRUE(make_directories(worktree + "/a").ok());
    std::string content = GetParam().content;
    // Each {C} placeholder is replaced by the coding root before the file is written.
    for (std::size_t at; (at = content.find("{C}")) != std::string::npos;)
        content.replace(at, 3, coding_);
    ASSERT_TRUE(write_file(worktree + "/.git", content).ok());
    const std::string request = worktree + "/a";
    const auto refusal = policy::not_exported_refusal(request, coding_, table());
    EXPECT_EQ(refusal.message, "not a live quarro export: " + request + k_dash +
                                   (GetParam().specific ? specific_hint(agent) : k_generic_hint));
    EXPECT_EQ(refusal.kind, RefusalKind::not_exported);
}

// Specific rows: spacing after "gitdir:" and trailing whitespace are tolerated; a relative path is
// taken from the worktree directory, so ../../proj from coding/worktrees/wt lands at coding/proj;
// non-gitdir lines are skipped; only the first gitdir line counts. Generic rows: a first gitdir
// line elsewhere, ".." out to an unexported directory, empty values, an empty file, an uppercase
// key and invalid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, WorktreeHint,
    testing::Values(GitFileCase{"gitdir: {C}/proj/.git/worktrees/wt\n", true},
                    GitFileCase{"gitdir:{C}/proj/.git/worktrees/wt", true},
                    GitFileCase{"gitdir: \t{C}/proj/.git \r\n", true},
                    GitFileCase{"gitdir: ../../proj/.git/worktrees/wt\n", true},
                    GitFileCase{"# note\nshort\ngitdir: {C}/proj/.git\n", true},
                    GitFileCase{"gitdir: {C}/proj/.git\ngitdir: /elsewhere\n", true},
                    GitFileCase{"gitdir: /elsewhere/.git\ngitdir: {C}/proj/.git\n", false},
                    GitFileCase{"gitdir: {C}/proj/../unexported/.git\n", false},
                    GitFileCase{"gitdir:\n", false}, GitFileCase{"gitdir:   \n", false},
                    GitFileCase{"", false}, GitFileCase{"GITDIR: {C}/proj/.git\n", false},
                    GitFileCase{"gitdir: {C}/proj/.git\xff\n", false}));

// The inner .git has an empty gitdir, which does not stop the search. The parent's .git is read
// next, and its gitdir names the export.
TEST_F(RequestPath, AnEmptyGitdirDeeperDownGoesOnWithTheParent) {
    const std::string agent = export_directory("proj");
    const std::string worktree = coding_ + "/worktrees/wt";
    ASSERT_TRUE(make_directories(worktree + "/inner").ok());
    ASSERT_TRUE(write_file(worktree + "/inner/.git", "gitdir:\n").ok());
    ASSERT_TRUE(write_file(worktree + "/.git", "gitdir: " + agent + "/.git\n").ok());
    const auto refusal = policy::not_exported_refusal(worktree + "/inner", coding_, table());
    EXPECT_EQ(refusal.message,
              "not a live quarro export: " + worktree + "/inner" + k_dash + specific_hint(agent));
}

TEST_F(RequestPath, AGitFileTheAgentCouldUseToStallTheBridgeGivesTheGenericHint) {
    // A FIFO would block a plain open for reading, /dev/zero would never end;
    // both must only make the hint generic.
    export_directory("proj");
    const std::string fifo_tree = coding_ + "/worktrees/fifo";
    ASSERT_TRUE(make_directories(fifo_tree).ok());
    // A FIFO with no writer sits where the .git file is expected.
    ASSERT_EQ(::mkfifo((fifo_tree + "/.git").c_str(), 0644), 0);
    const std::string zero_tree = coding_ + "/worktrees/zero";
    ASSERT_TRUE(make_directories(zero_tree).ok());
    // .git is a symlink to an endless source.
    ASSERT_TRUE(make_symlink("/dev/zero", zero_tree + "/.git").ok());
    for (const std::string& request : {fifo_tree, zero_tree}) {
        const auto refusal = policy::not_exported_refusal(request, coding_, table());
        EXPECT_EQ(refusal.message,
                  "not a live quarro export: " + request + k_dash + k_generic_hint);
    }
}

}  // namespace
