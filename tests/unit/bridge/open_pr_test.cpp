#include "bridge/open_pr.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/unique_fd.hpp"
#include "harness/temp_dir.hpp"

namespace {

using bridge::Json;
using bridge::OpenPrOutcome;
using bridge::ProcessOutput;
using bridge::RunError;
using bridge::RunFailure;
using Answer = support::Result<ProcessOutput, RunError>;

ProcessOutput exit_with(int code, std::string out = "", std::string err = "") {
    return ProcessOutput{std::move(out), std::move(err), code << 8};
}

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// Answers git and gh by their command line ("git <args>" / "gh <args>") and
// records every command with its time limit, directory and input.
class FakeRunner final : public bridge::CommandRunner {
public:
    std::map<std::string, Answer> answers;
    std::vector<std::string> commands;
    std::vector<std::string> details;

    Answer git(std::string_view directory, const std::vector<std::string>& arguments, int limit,
               std::optional<std::string> input) override {
        const std::string key = "git " + join(arguments);
        commands.push_back(key);
        details.push_back(key + " @" + std::string(directory) + " /" + std::to_string(limit) +
                          (input ? " <" + *input : ""));
        return answer(key);
    }
    Answer gh(const std::vector<std::string>& arguments, int limit,
              std::optional<std::string> input) override {
        const std::string key = "gh " + join(arguments);
        commands.push_back(key);
        details.push_back(key + " /" + std::to_string(limit) + (input ? " <" + *input : ""));
        return answer(key);
    }

private:
    Answer answer(const std::string& key) {
        const auto found = answers.find(key);
        if (found == answers.end()) return exit_with(0);
        return found->second;
    }
};

const std::string k_remote = "git@github.com:octo/hello.git";

// A coding root with one export "proj" of a host directory with a .git
// directory, its mount table and its origin record.
class BridgeOpenPr : public ::testing::Test {
protected:
    void SetUp() override {
        coding = temp.make_dir("coding");
        source = temp.make_dir("src/proj");
        temp.make_dir("src/proj/.git/objects");
        temp.make_dir("src/proj/.git/refs/heads");
        temp.make_dir("bridge/origins", 0700);
        write_mount_table(source);
        write_record(source, k_remote);
        origins.reset(
            ::open(temp.at("bridge/origins").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

        const std::string git_dir = source + "/.git";
        runner.answers = {
            {"git rev-parse --show-toplevel", exit_with(0, source + "\n")},
            {"git rev-parse --path-format=absolute --git-common-dir", exit_with(0, git_dir + "\n")},
            {"git rev-parse --path-format=absolute --git-dir", exit_with(0, git_dir + "\n")},
            {"git symbolic-ref --quiet --short refs/remotes/origin/HEAD",
             exit_with(0, "origin/main\n")},
            {"git config --get-all remote.origin.url", exit_with(0, k_remote + "\n")},
            {"git config --global -z --get-regexp ^url\\.", exit_with(1)},
            {"git config --system -z --get-regexp ^url\\.", exit_with(1)},
            {"git config -z --get-regexp ^url\\.", exit_with(1)},
            {"git remote get-url origin", exit_with(0, k_remote + "\n")},
            {"git rev-parse --verify refs/heads/feat/x^{commit}", exit_with(0, "c0ffee\n")},
            {"gh pr list --repo octo/hello --head feat/x --state open --limit 1 --json url",
             exit_with(0, "[]\n")},
            {"gh pr create --repo octo/hello --head feat/x --base main --title=Add x --body-file -",
             exit_with(0, "https://github.com/octo/hello/pull/5\n")},
        };
    }

    void write_mount_table(const std::string& export_source) {
        temp.write_file("mountinfo",
                        "20 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                        "30 20 8:1 " +
                            export_source + " " + coding +
                            "/proj rw,nosuid,nodev,idmapped - ext4 /dev/sda1 rw\n");
    }

    void write_record(const std::string& recorded_source, const std::string& remote) {
        temp.write_file("bridge/origins/proj",
                        "{\"source\":\"" + recorded_source + "\",\"remote\":\"" + remote + "\"}\n",
                        0600);
    }

    OpenPrOutcome call(const Json& arguments) {
        const bridge::OpenPrContext context{coding, ::geteuid(), origins.get(),
                                            temp.at("mountinfo"), &runner};
        return bridge::open_pr(arguments, context);
    }

    Json arguments(std::string branch = "feat/x") {
        return Json{
            {"repo", coding + "/proj"}, {"branch", branch}, {"title", "Add x"}, {"body", "Body\n"}};
    }

    static std::string message(const OpenPrOutcome& outcome) {
        switch (outcome.kind) {
            case OpenPrOutcome::Kind::success:
                return "url " + outcome.url;
            case OpenPrOutcome::Kind::error:
                return outcome.message;
            case OpenPrOutcome::Kind::not_exported:
                return "not-exported " + outcome.message;
            case OpenPrOutcome::Kind::internal:
                return "internal " + outcome.category;
        }
        return "?";
    }

    bool ran(const std::string& prefix) const {
        for (const auto& c : runner.commands)
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }

    harness::TempDir temp;
    std::string coding, source;
    support::UniqueFd origins;
    FakeRunner runner;
};

TEST_F(BridgeOpenPr, SuccessRunsTheStepsInOrder) {
    const OpenPrOutcome outcome = call(arguments());
    EXPECT_EQ(message(outcome), "url https://github.com/octo/hello/pull/5");
    const std::string git_dir = source + "/.git";
    const std::vector<std::string> expected = {
        "git rev-parse --show-toplevel @" + source + " /120",
        "git rev-parse --path-format=absolute --git-common-dir @" + source + " /120",
        "git rev-parse --path-format=absolute --git-dir @" + source + " /120",
        "git symbolic-ref --quiet --short refs/remotes/origin/HEAD @" + source + " /120",
        "git rev-parse --verify --quiet refs/remotes/origin/main @" + source + " /120",
        "git rev-parse --verify --quiet refs/remotes/origin/master @" + source + " /120",
        "git check-ref-format --branch feat/x @" + source + " /10",
        "git config --get-all remote.origin.url @" + source + " /120",
        "git config --global -z --get-regexp ^url\\. @" + source + " /120",
        "git config --system -z --get-regexp ^url\\. @" + source + " /120",
        "git config -z --get-regexp ^url\\. @" + source + " /120",
        "git remote get-url origin @" + source + " /120",
        "gh auth status --hostname github.com /30",
        "git rev-parse --verify refs/heads/feat/x^{commit} @" + source + " /120",
        "git ls-remote --heads " + k_remote + " refs/heads/feat/x @" + source + " /120",
        "git push --no-verify --porcelain --recurse-submodules=no --no-follow-tags --signed=no " +
            k_remote + " feat/x:refs/heads/feat/x @" + source + " /300",
        "gh pr list --repo octo/hello --head feat/x --state open --limit 1 --json url /60",
        "gh pr create --repo octo/hello --head feat/x --base main --title=Add x --body-file - "
        "/120 <Body\n",
    };
    EXPECT_EQ(runner.details, expected);
}

TEST_F(BridgeOpenPr, ArgumentChecksRunNothing) {
    struct Case {
        Json arguments;
        std::string message;
    };
    Json extra = arguments();
    extra["z"] = 1;
    extra["a"] = 2;
    Json long_body = arguments();
    long_body["body"] = std::string(65537, 'b');
    Json max_body = arguments();
    max_body["body"] = std::string(65536, 'b');
    Json no_body = arguments();
    no_body.erase("body");
    Json nul_title = arguments();
    nul_title["title"] = std::string("a\0b", 3);
    Json number_repo = arguments();
    number_repo["repo"] = 5;
    Json long_branch = arguments();
    long_branch["branch"] = std::string(201, 'b');
    Json long_title = arguments();
    long_title["title"] = std::string(257, 't');
    Json blank_title = arguments();
    blank_title["title"] = " \t";
    Json two_lines = arguments();
    two_lines["title"] = "a\r";
    Json relative = arguments();
    relative["repo"] = "proj";
    Json empty_repo = arguments();
    empty_repo["repo"] = "";
    Json long_repo = arguments();
    long_repo["repo"] = "/" + std::string(4096, 'r');
    const Case cases[] = {
        {extra, "unknown argument(s): a, z"},
        {Json::object(), "repo must be a string"},
        {long_body, "body is longer than 65536 bytes"},
        {no_body, "body must be a string"},
        {nul_title, "title contains a NUL byte"},
        {number_repo, "repo must be a string"},
        {long_branch, "branch is longer than 200 bytes"},
        {long_title, "title is longer than 256 bytes"},
        {blank_title, "title must not be empty"},
        {two_lines, "title must be a single line"},
        {relative, "repo must be an absolute agent-side path"},
        {empty_repo, "repo must be an absolute agent-side path"},
        {long_repo, "repo is longer than 4096 bytes"},
    };
    for (const Case& c : cases) {
        runner.commands.clear();
        EXPECT_EQ(message(call(c.arguments)), c.message);
        EXPECT_TRUE(runner.commands.empty()) << c.message;
    }
    // The largest body passes the argument checks.
    EXPECT_EQ(message(call(max_body)), "url https://github.com/octo/hello/pull/5");
}

TEST_F(BridgeOpenPr, ExportAndRecordRefusals) {
    Json outside = arguments();
    outside["repo"] = "/tmp";
    EXPECT_EQ(message(call(outside)), "not-exported not a live quarro export: /tmp");

    ::unlink(temp.at("bridge/origins/proj").c_str());
    EXPECT_EQ(message(call(arguments())),
              "no recorded origin for this export; re-run `quarro` from the project");
    EXPECT_TRUE(runner.commands.empty());

    write_record(temp.make_dir("src/other"), k_remote);
    EXPECT_EQ(message(call(arguments())),
              "the export changed since the remote was recorded; re-run `quarro`");
    EXPECT_TRUE(runner.commands.empty());
}

TEST_F(BridgeOpenPr, UnreadableMountTableIsAnInternalFailure) {
    ::unlink(temp.at("mountinfo").c_str());
    const OpenPrOutcome outcome = call(arguments());
    EXPECT_EQ(message(outcome), "internal OSError");
    EXPECT_EQ(outcome.message, "could not read the mount table " + temp.at("mountinfo") +
                                   ": No such file or directory (os error 2)");
}

// Each refusal after the export checks, with what must not have run.
TEST_F(BridgeOpenPr, RefusalsStopBeforeTheNetwork) {
    struct Case {
        std::string command;  // the answer changed
        Answer answer;
        std::string branch;
        std::string message;
        std::string not_run;  // a command prefix that must not have run
    };
    const RunError timed_out{RunFailure::timed_out, "git", "push", {}};
    const Case cases[] = {
        {"git rev-parse --show-toplevel", exit_with(128, "", "fatal: not a git repository\n"),
         "feat/x", "git rev-parse failed: fatal: not a git repository", "git symbolic-ref"},
        {"git rev-parse --show-toplevel", exit_with(0, "/etc\n"), "feat/x",
         "repository root is outside the export", "git symbolic-ref"},
        {"git symbolic-ref --quiet --short refs/remotes/origin/HEAD",
         exit_with(0, "origin/develop\n"), "develop",
         "refusing to open a PR from the default branch", "git config"},
        {"git symbolic-ref --quiet --short refs/remotes/origin/HEAD", exit_with(1), "main",
         "refusing to open a PR from the default branch", "git config"},
        {"git check-ref-format --branch feat/x.lock", exit_with(1), "feat/x.lock",
         "invalid branch name: feat/x.lock", "git config"},
        {"git symbolic-ref --quiet --short refs/remotes/origin/HEAD", exit_with(0), "feature/x",
         "branch must start with one of: feat/, fix/, docs/, chore/, refactor/, test/, perf/, "
         "build/, ci/, style/",
         "git config"},
        {"git config --get-all remote.origin.url", exit_with(1), "feat/x",
         "the repository has no origin remote", "git remote"},
        {"git config --get-all remote.origin.url", exit_with(0, k_remote + "\n" + k_remote + "\n"),
         "feat/x", "the repository has more than one origin URL", "git remote"},
        {"git config --get-all remote.origin.url", exit_with(0, "git@github.com:evil/r.git\n"),
         "feat/x", "remote.origin.url changed since the export; re-run `quarro`", "git remote"},
        {"git config --global -z --get-regexp ^url\\.", exit_with(3), "feat/x",
         "could not read git url.* configuration", "git remote"},
        {"git config -z --get-regexp ^url\\.",
         exit_with(0, std::string("url.git@evil:.insteadof\ngit@github.com:\0", 39)), "feat/x",
         "refusing a repository-local url.* rewrite; remove it from .git/config (it can redirect "
         "the push)",
         "git remote"},
        {"git remote get-url origin", exit_with(2, "", "error: No such remote 'origin'\n"),
         "feat/x", "could not resolve origin: error: No such remote 'origin'", "gh"},
        {"git remote get-url origin", exit_with(0, "https://github.com/octo/hello.git\n"), "feat/x",
         "the capability bridge pushes only over SSH; use an SSH remote for origin", "gh"},
        {"gh auth status --hostname github.com", exit_with(1), "feat/x",
         "gh is not authenticated for github.com; run `gh auth login` as yourself",
         "git ls-remote"},
        {"gh auth status --hostname github.com",
         support::fail(RunError{RunFailure::gh_not_installed, "gh", "", {}}), "feat/x",
         "gh is not installed; install github-cli to open pull requests", "git ls-remote"},
        {"git rev-parse --verify refs/heads/feat/x^{commit}",
         exit_with(128, "", "fatal: Needed a single revision\n"), "feat/x",
         "git rev-parse failed: fatal: Needed a single revision", "git ls-remote"},
        {"git ls-remote --heads " + k_remote + " refs/heads/feat/x",
         exit_with(128, "", "fatal: Could not read from remote repository.\n"), "feat/x",
         "could not read the remote: fatal: Could not read from remote repository.", "git push"},
        {"git ls-remote --heads " + k_remote + " refs/heads/feat/x",
         exit_with(0, "beef\trefs/heads/feat/x/y\r\ndead\trefs/heads/feat/x\r\n"), "feat/x",
         "branch already exists on the remote at a different commit; the bridge only creates "
         "branches it pushed",
         "git push"},
        {"git push --no-verify --porcelain --recurse-submodules=no --no-follow-tags --signed=no " +
             k_remote + " feat/x:refs/heads/feat/x",
         support::fail(timed_out), "feat/x", "git push timed out", "gh pr"},
        {"git push --no-verify --porcelain --recurse-submodules=no --no-follow-tags --signed=no " +
             k_remote + " feat/x:refs/heads/feat/x",
         exit_with(1, "", "! [rejected]\nerror: failed to push some refs\n"), "feat/x",
         "git push failed: error: failed to push some refs", "gh pr"},
        {"gh pr create --repo octo/hello --head feat/x --base main --title=Add x --body-file -",
         exit_with(1, "", "GraphQL: no commits between main and feat/x\n"), "feat/x",
         "gh pr create failed: GraphQL: no commits between main and feat/x", ""},
        {"gh pr create --repo octo/hello --head feat/x --base main --title=Add x --body-file -",
         exit_with(0, "https://github.com/octo/hello/pull/\n"), "feat/x",
         "gh pr create did not print a pull-request URL", ""},
    };
    const auto saved = runner.answers;
    for (const Case& c : cases) {
        runner.answers = saved;
        runner.commands.clear();
        runner.answers.insert_or_assign(c.command, c.answer);
        EXPECT_EQ(message(call(arguments(c.branch))), c.message) << c.command;
        if (!c.not_run.empty()) {
            EXPECT_FALSE(ran(c.not_run)) << c.message;
        }
        // Nothing reaches the network before every local check passed.
        if (ran("git ls-remote")) {
            EXPECT_TRUE(ran("gh auth status")) << c.message;
        }
        EXPECT_FALSE(ran("git push") && !ran("git ls-remote")) << c.message;
    }
}

TEST_F(BridgeOpenPr, FoundCommitAndPullRequest) {
    // The branch is on the remote at the local commit: no push; an open pull
    // request for it is returned.
    runner.answers.insert_or_assign("git ls-remote --heads " + k_remote + " refs/heads/feat/x",
                                    exit_with(0, "c0ffee\trefs/heads/feat/x\n"));
    runner.answers.insert_or_assign(
        "gh pr list --repo octo/hello --head feat/x --state open --limit 1 --json url",
        exit_with(0, R"([{"url":"https://github.com/octo/hello/pull/3"}])"));
    EXPECT_EQ(message(call(arguments())), "url https://github.com/octo/hello/pull/3");
    EXPECT_FALSE(ran("git push"));
    EXPECT_FALSE(ran("gh pr create"));
}

TEST_F(BridgeOpenPr, UnusablePullRequestListsAreIgnored) {
    for (const std::string& listed :
         {std::string(R"([{"url":"https://github.com/octo/hello/pull/3/"}])"),
          std::string(R"({"url":"https://github.com/octo/hello/pull/3"})"), std::string("[]"),
          std::string("[1]"), std::string("not json"),
          std::string(R"([{"url":"https://evil.example/octo/hello/pull/3"}])")}) {
        runner.commands.clear();
        runner.answers.insert_or_assign(
            "gh pr list --repo octo/hello --head feat/x --state open --limit 1 --json url",
            exit_with(0, listed));
        EXPECT_EQ(message(call(arguments())), "url https://github.com/octo/hello/pull/5") << listed;
        EXPECT_TRUE(ran("gh pr create"));
    }
    runner.answers.insert_or_assign(
        "gh pr list --repo octo/hello --head feat/x --state open --limit 1 --json url",
        support::fail(RunError{RunFailure::timed_out, "gh", "", {}}));
    EXPECT_EQ(message(call(arguments())), "url https://github.com/octo/hello/pull/5");
    // The URL is looked for in standard output and standard error.
    runner.answers.insert_or_assign(
        "gh pr create --repo octo/hello --head feat/x --base main --title=Add x --body-file -",
        exit_with(0, "Creating pull request\n", "see (https://github.com/octo/hello/pull/77).\n"));
    EXPECT_EQ(message(call(arguments())), "url https://github.com/octo/hello/pull/77");
}

TEST_F(BridgeOpenPr, DefaultBranchFallsBackToMaster) {
    runner.answers.insert_or_assign("git symbolic-ref --quiet --short refs/remotes/origin/HEAD",
                                    exit_with(1));
    runner.answers.insert_or_assign("git rev-parse --verify --quiet refs/remotes/origin/main",
                                    exit_with(1));
    runner.answers.insert_or_assign(
        "gh pr create --repo octo/hello --head feat/x --base master --title=Add x --body-file -",
        exit_with(0, "https://github.com/octo/hello/pull/8\n"));
    EXPECT_EQ(message(call(arguments())), "url https://github.com/octo/hello/pull/8");
}

TEST_F(BridgeOpenPr, SymlinkedObjectsAreRefused) {
    ::rmdir(temp.at("src/proj/.git/objects").c_str());
    ASSERT_EQ(::symlink("/tmp", temp.at("src/proj/.git/objects").c_str()), 0);
    EXPECT_EQ(message(call(arguments())), "refusing a symlinked git objects");
    EXPECT_FALSE(ran("git symbolic-ref"));
}

}  // namespace
