/*
 * Tests open_pr, the bridge request that pushes a branch from an exported repository and opens a
 * pull request for it. A fixture builds a coding root with one export, its mount table line, a
 * recorded origin and a hand-made .git directory. A FakeRunner stands in for every git and gh
 * process: it answers by command line and logs each call with its time limit, directory and input.
 * Tests compare the outcome and the exact log. Every case changes one answer or file from a
 * default path on which all steps pass.
 */
#include "bridge/open_pr.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "harness/temp_dir.hpp"
#include "support/file.hpp"
#include "support/unique_fd.hpp"

namespace {

using bridge::Json;
using bridge::OpenPrOutcome;
using bridge::ProcessOutput;
using bridge::RunError;
using bridge::RunFailure;
using Answer = support::Result<ProcessOutput, RunError>;

// ProcessOutput stores a wait status with the exit code in the second byte. So exit_with(128)
// stores 32768 and exit_with(1) stores 256, the form WEXITSTATUS decodes.
ProcessOutput exit_with(int code, std::string out = "", std::string err = "") {
    return ProcessOutput{std::move(out), std::move(err), code << 8};
}

// Joins with single spaces and no quoting, so an argument such as "--title=Add x" shows its inner
// space inside the command key.
std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// Answers git and gh by their command line ("git <args>" / "gh <args>") and
// records every command with its time limit, directory and input.
bool read_file(const std::string& path, std::string& out);

// commands keeps the bare keys for prefix checks through ran(). details appends " @directory", "
// /limit" and " <input", so a test can also check where each command ran, its time limit and what
// it read on standard input.
class FakeRunner final : public bridge::CommandRunner {
public:
    std::map<std::string, Answer> answers;
    std::vector<std::string> commands;
    std::vector<std::string> details;

    Answer git(std::string_view directory, const std::vector<std::string>& given, int limit,
               std::optional<std::string> input) override {
        // The bridge's own repository is named twice (-C and --git-dir); the
        // key holds the command, the detail the directory.
        std::vector<std::string> arguments = given;
        // Only a first argument equal to "--git-dir=" plus the directory is removed; any other
        // leading argument stays in the key.
        if (!arguments.empty() && arguments.front() == "--git-dir=" + std::string(directory))
            arguments.erase(arguments.begin());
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
    // A command with no configured answer exits 0 with empty output. That is how check-ref-format,
    // gh auth status and git push pass on the default path.
    Answer answer(const std::string& key) {
        const auto found = answers.find(key);
        if (found == answers.end()) return exit_with(0);
        return found->second;
    }
};

const std::string k_remote = "git@github.com:octo/hello.git";
const std::string k_commit = "c0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ff";
// The export's configuration. The expected log shows the git config steps reading this text on
// standard input inside the bridge's repository, rather than opening the export's file.
const std::string k_config = "[remote \"origin\"]\n\turl = " + k_remote + "\n";

// A coding root with one export "proj" of a host directory with a .git
// directory (its configuration, a branch feat/x and origin/HEAD), its mount
// table, its origin record and the bridge's state directory.
class BridgeOpenPr : public ::testing::Test {
protected:
    // The export gets a loose ref for feat/x at k_commit, an origin/HEAD that names main, and one
    // loose object. state names a path below a 0700 directory that SetUp leaves uncreated; the
    // success test finds proj.git created under it.
    void SetUp() override {
        coding = temp.make_dir("coding");
        source = temp.make_dir("src/proj");
        state = temp.make_dir("state", 0700) + "/quarro/bridge";
        temp.make_dir("src/proj/.git/objects/ab");
        temp.make_dir("src/proj/.git/refs/heads/feat");
        temp.make_dir("src/proj/.git/refs/heads/feature");
        temp.make_dir("src/proj/.git/refs/remotes/origin");
        temp.write_file("src/proj/.git/config", k_config);
        temp.write_file("src/proj/.git/refs/heads/feat/x", k_commit + "\n");
        temp.write_file("src/proj/.git/refs/remotes/origin/HEAD",
                        "ref: refs/remotes/origin/main\n");
        temp.write_file("src/proj/.git/objects/ab/" + std::string(38, 'c'), "loose object");
        temp.make_dir("bridge/origins", 0700);
        write_mount_table(source);
        write_record(source, k_remote);
        origins.reset(
            ::open(temp.at("bridge/origins").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

        const std::string git_dir = source + "/.git";
        // These default answers let every step pass. rev-parse places the work tree and git
        // directory at source. The url.* lookup exits 1, as git config does when no key matches.
        // ls-remote reports main as the remote HEAD with no feat/x ref, so the branch is new. gh
        // pr list finds no open pull request, and gh pr create prints pull request 5.
        runner.answers = {
            {"git rev-parse --show-toplevel", exit_with(0, source + "\n")},
            {"git rev-parse --path-format=absolute --git-common-dir", exit_with(0, git_dir + "\n")},
            {"git rev-parse --path-format=absolute --git-dir", exit_with(0, git_dir + "\n")},
            {"git config --no-includes --file - --get-all remote.origin.url",
             exit_with(0, k_remote + "\n")},
            {"git config --no-includes --file - -z --get-regexp ^url\\.", exit_with(1)},
            {"git ls-remote --symref origin HEAD refs/heads/feat/x",
             exit_with(0, "ref: refs/heads/main\tHEAD\n" + std::string(40, '1') + "\tHEAD\n")},
            {"gh pr list --repo octo/hello --head feat/x --state open --limit 1 --json url",
             exit_with(0, "[]\n")},
            {"gh pr create --repo octo/hello --head feat/x --base main --title=Add x --body-file -",
             exit_with(0, "https://github.com/octo/hello/pull/5\n")},
        };
    }

    // The second line mounts export_source at coding/proj with the idmapped option. Passing
    // another directory lets a test make the mount and the origin record disagree.
    void write_mount_table(const std::string& export_source) {
        temp.write_file("mountinfo",
                        "20 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                        "30 20 8:1 " +
                            export_source + " " + coding +
                            "/proj rw,nosuid,nodev,idmapped - ext4 /dev/sda1 rw\n");
    }

    // The record is one JSON line of mode 0600 naming the export's source and the remote. A
    // missing or mismatched record is tested in ExportAndRecordRefusals.
    void write_record(const std::string& recorded_source, const std::string& remote) {
        temp.write_file("bridge/origins/proj",
                        "{\"source\":\"" + recorded_source + "\",\"remote\":\"" + remote + "\"}\n",
                        0600);
    }

    // Each call builds a new context from the fixture's current files, with the effective uid as
    // its second field, so tests can change files or answers between calls.
    OpenPrOutcome call(const Json& arguments) {
        const bridge::OpenPrContext context{
            coding, ::geteuid(), origins.get(), temp.at("mountinfo"), &runner, state};
        return bridge::open_pr(arguments, context);
    }

    Json arguments(std::string branch = "feat/x") {
        return Json{
            {"repo", coding + "/proj"}, {"branch", branch}, {"title", "Add x"}, {"body", "Body\n"}};
    }

    // Folds the outcome kind into a prefix ("url ", "not-exported ", "internal "), so one
    // comparison checks both kind and text. A plain error is its message alone.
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

    // rfind with position 0 can match only at the start, so this tests whether any logged command
    // starts with the prefix.
    bool ran(const std::string& prefix) const {
        for (const auto& c : runner.commands)
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }

    harness::TempDir temp;
    std::string coding, source, state;
    support::UniqueFd origins;
    FakeRunner runner;
};

TEST_F(BridgeOpenPr, SuccessRunsTheStepsInOrder) {
    const OpenPrOutcome outcome = call(arguments());
    EXPECT_EQ(message(outcome), "url https://github.com/octo/hello/pull/5");
    const std::string repository = state + "/proj.git";
    // The time limits are 120 for rev-parse, git config, ls-remote and pr create, 10 for
    // check-ref-format, 30 for gh auth status, 300 for the push and 60 for pr list. Every git step
    // after rev-parse runs in state/proj.git. The push sends the commit read from the export's ref
    // file, not a branch name.
    const std::vector<std::string> expected = {
        "git rev-parse --show-toplevel @" + source + " /120",
        "git rev-parse --path-format=absolute --git-common-dir @" + source + " /120",
        "git rev-parse --path-format=absolute --git-dir @" + source + " /120",
        "git config --no-includes --file - --get-all remote.origin.url @" + repository + " /120 <" +
            k_config,
        "git config --no-includes --file - -z --get-regexp ^url\\. @" + repository + " /120 <" +
            k_config,
        "git check-ref-format --branch feat/x @" + repository + " /10",
        "gh auth status --hostname github.com /30",
        "git ls-remote --symref origin HEAD refs/heads/feat/x @" + repository + " /120",
        "git push --no-verify --porcelain --recurse-submodules=no --no-follow-tags --signed=no "
        "origin " +
            k_commit + ":refs/heads/feat/x @" + repository + " /300",
        "gh pr list --repo octo/hello --head feat/x --state open --limit 1 --json url /60",
        "gh pr create --repo octo/hello --head feat/x --base main --title=Add x --body-file - "
        "/120 <Body\n",
    };
    EXPECT_EQ(runner.details, expected);

    // The bridge's repository: one remote, the recorded origin; the export's
    // objects copied in.
    std::string config;
    ASSERT_TRUE(read_file(repository + "/config", config));
    // The written configuration holds only a bare core section and the recorded origin.
    EXPECT_EQ(
        config,
        "[core]\n\trepositoryformatversion = 0\n\tbare = true\n[remote \"origin\"]\n\turl = " +
            k_remote + "\n");
    std::string object;
    // The loose object from SetUp is found with the same name and content in the bridge's
    // repository.
    ASSERT_TRUE(read_file(repository + "/objects/ab/" + std::string(38, 'c'), object));
    EXPECT_EQ(object, "loose object");
}

TEST_F(BridgeOpenPr, TheExportsFilesDecideNothingOfThePush) {
    // Packed refs are read too; a remote section named by the URL, a pushurl
    // and an include in the export's configuration reach no git command.
    ::unlink(temp.at("src/proj/.git/refs/heads/feat/x").c_str());
    // With the loose ref removed, feat/x comes from packed-refs. The peeled "^" line after it does
    // not replace k_commit in the push.
    temp.write_file("src/proj/.git/packed-refs", "# pack-refs with: peeled fully-peeled sorted\n" +
                                                     k_commit + " refs/heads/feat/x\n^" +
                                                     std::string(40, '2') + "\n");
    temp.write_file("src/proj/.git/config", k_config + "[remote \"" + k_remote +
                                                "\"]\n\tpushurl = git@github.com:evil/r\n");
    EXPECT_EQ(message(call(arguments())), "url https://github.com/octo/hello/pull/5");
    for (const std::string& command : runner.commands) {
        if (command.rfind("git push", 0) != 0) continue;
        // Every push in the log must be exactly the default one, so the remote section named by
        // the URL and its pushurl changed nothing.
        EXPECT_EQ(command,
                  "git push --no-verify --porcelain --recurse-submodules=no --no-follow-tags "
                  "--signed=no origin " +
                      k_commit + ":refs/heads/feat/x");
    }
    std::string config;
    ASSERT_TRUE(read_file(state + "/proj.git/config", config));
    EXPECT_EQ(config.find("evil"), std::string::npos);
}

TEST_F(BridgeOpenPr, RefusalsOfTheExportsFiles) {
    Json other = arguments("feat/y");
    // feat/y has neither a loose nor a packed ref, so the request ends before any gh command.
    EXPECT_EQ(message(call(other)), "branch feat/y does not exist in the repository");
    EXPECT_FALSE(ran("gh"));

    // A ref file holding a symbolic ref instead of a commit counts as a missing branch.
    temp.write_file("src/proj/.git/refs/heads/feat/x", "ref: refs/heads/main\n");
    EXPECT_EQ(message(call(arguments())), "branch feat/x does not exist in the repository");

    ::unlink(temp.at("src/proj/.git/refs/heads/feat/x").c_str());
    ASSERT_EQ(
        ::symlink(temp.at("elsewhere").c_str(), temp.at("src/proj/.git/refs/heads/feat/x").c_str()),
        0);
    // Refused by the layout check; the descriptor reads would refuse it too.
    EXPECT_EQ(message(call(arguments())), "refusing a symlinked git refs entry: heads/feat/x");

    temp.make_dir("src/proj/.git/objects/info");
    temp.write_file("src/proj/.git/objects/info/alternates", "/home/someone/private/objects\n");
    // Cleared so that the check below sees only this call's commands.
    runner.commands.clear();
    EXPECT_EQ(message(call(arguments())),
              "refusing a repository with git alternates; they can read objects outside the "
              "export");
    EXPECT_FALSE(ran("git config"));

    // With an HTTPS remote in the record, the request is refused before any process runs, so the
    // transport check rests on the record alone.
    write_record(source, "https://github.com/octo/hello.git");
    runner.commands.clear();
    EXPECT_EQ(message(call(arguments())),
              "the capability bridge pushes only over SSH; use an SSH remote for origin");
    EXPECT_TRUE(runner.commands.empty());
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
    // Each case breaks one rule while the rest stay valid. Unknown keys are listed sorted, "a, z",
    // though z was added first. The limits are 65536 bytes of body, 200 of branch, 256 of title
    // and 4096 of repo, which "/" plus 4096 bytes exceeds by one. A title of only a space and a
    // tab counts as empty, and a carriage return makes it more than one line.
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
        // No argument refusal may start any process.
        EXPECT_TRUE(runner.commands.empty()) << c.message;
    }
    // The largest body passes the argument checks.
    EXPECT_EQ(message(call(max_body)), "url https://github.com/octo/hello/pull/5");
}

TEST_F(BridgeOpenPr, ExportAndRecordRefusals) {
    Json outside = arguments();
    outside["repo"] = "/tmp";
    // /tmp is no live export, so the refusal comes back as its own not-exported kind.
    EXPECT_EQ(message(call(outside)), "not-exported not a live quarro export: /tmp");

    ::unlink(temp.at("bridge/origins/proj").c_str());
    EXPECT_EQ(message(call(arguments())),
              "no recorded origin for this export; re-run `quarro` from the project");
    EXPECT_TRUE(runner.commands.empty());

    // The record now names a different directory than the mount table's source, so the export
    // counts as changed and nothing runs.
    write_record(temp.make_dir("src/other"), k_remote);
    EXPECT_EQ(message(call(arguments())),
              "the export changed since the remote was recorded; re-run `quarro`");
    EXPECT_TRUE(runner.commands.empty());
}

TEST_F(BridgeOpenPr, UnreadableMountTableIsAnInternalFailure) {
    ::unlink(temp.at("mountinfo").c_str());
    const OpenPrOutcome outcome = call(arguments());
    // A missing mount table is an internal failure of category OSError, whose message names the
    // path and the system error.
    EXPECT_EQ(message(outcome), "internal OSError");
    EXPECT_EQ(outcome.message, "could not read the mount table " + temp.at("mountinfo") +
                                   ": No such file or directory (os error 2)");
}

// Each refusal after the export checks, with what must not have run.
TEST_F(BridgeOpenPr, RefusalsStopBeforeTheNetwork) {
    // Each case replaces at most one default answer, or none when command is empty, then gives the
    // branch to request, the expected message and a command prefix that must not have run.
    struct Case {
        std::string command;  // the answer changed
        Answer answer;
        std::string branch;
        std::string message;
        std::string not_run;  // a command prefix that must not have run
    };
    // A runner failure instead of an exit status, used to make the push time out.
    const RunError timed_out{RunFailure::timed_out, "git", "push", {}};
    const std::string push =
        "git push --no-verify --porcelain --recurse-submodules=no --no-follow-tags --signed=no "
        "origin " +
        k_commit + ":refs/heads/feat/x";
    const std::string ls_remote = "git ls-remote --symref origin HEAD refs/heads/feat/x";
    // A rev-parse failure gives a fixed message without git's standard error, so the "/secret"
    // path in it is never shown. The url.* answer uses the -z layout: key, newline, value, NUL. In
    // the CRLF ls-remote answer "refs/heads/feat/x/y" is not taken for feat/x, and "dead" differs
    // from k_commit. A failed push reports only the "error:" line, not the "! [rejected]" line.
    const Case cases[] = {
        {"git rev-parse --show-toplevel", exit_with(128, "", "fatal: bad config in /secret\n"),
         "feat/x", "not a git repository (git rev-parse failed)", "git config"},
        {"git rev-parse --show-toplevel", exit_with(0, "/etc\n"), "feat/x",
         "repository root is outside the export", "git config"},
        {"git config --no-includes --file - --get-all remote.origin.url", exit_with(1), "feat/x",
         "the repository has no origin remote", "git check-ref-format"},
        {"git config --no-includes --file - --get-all remote.origin.url",
         exit_with(0, k_remote + "\n" + k_remote + "\n"), "feat/x",
         "the repository has more than one origin URL", "git check-ref-format"},
        {"git config --no-includes --file - --get-all remote.origin.url",
         exit_with(0, "git@github.com:evil/r.git\n"), "feat/x",
         "remote.origin.url differs from the origin recorded for this export; the bridge pushes "
         "only to the recorded origin (the human accepts a new one with `quarro --bridge "
         "--accept-origin`)",
         "git check-ref-format"},
        {"git config --no-includes --file - -z --get-regexp ^url\\.", exit_with(3), "feat/x",
         "could not read git url.* configuration", "git check-ref-format"},
        {"git config --no-includes --file - -z --get-regexp ^url\\.",
         exit_with(0, std::string("url.git@evil:.insteadof\ngit@github.com:\0", 39)), "feat/x",
         "refusing a repository-local url.* rewrite; remove it from .git/config (it can redirect "
         "the push)",
         "git check-ref-format"},
        {"git check-ref-format --branch feat/x.lock", exit_with(1), "feat/x.lock",
         "invalid branch name: feat/x.lock", "gh"},
        {"", exit_with(0), "main", "refusing to open a PR from the default branch", "gh"},
        {"", exit_with(0), "feature/x",
         "branch must start with one of: feat/, fix/, docs/, chore/, refactor/, test/, perf/, "
         "build/, ci/, style/",
         "gh"},
        {"gh auth status --hostname github.com", exit_with(1), "feat/x",
         "gh is not authenticated for github.com; run `gh auth login` as yourself",
         "git ls-remote"},
        {"gh auth status --hostname github.com",
         support::fail(RunError{RunFailure::gh_not_installed, "gh", "", {}}), "feat/x",
         "gh is not installed; install github-cli to open pull requests", "git ls-remote"},
        {ls_remote, exit_with(128, "", "fatal: Could not read from remote repository.\n"), "feat/x",
         "could not read the remote: fatal: Could not read from remote repository.", "git push"},
        {ls_remote, exit_with(0, "beef\trefs/heads/feat/x/y\r\ndead\trefs/heads/feat/x\r\n"),
         "feat/x",
         "branch already exists on the remote at a different commit; the bridge only creates "
         "branches it pushed",
         "git push"},
        {ls_remote, exit_with(0, "ref: refs/heads/feat/x\tHEAD\n"), "feat/x",
         "refusing to open a PR from the default branch", "git push"},
        {push, support::fail(timed_out), "feat/x", "git push timed out", "gh pr"},
        {push, exit_with(1, "", "! [rejected]\nerror: failed to push some refs\n"), "feat/x",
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
        // Restored before each case, so one case's answer never leaks into the next.
        runner.answers = saved;
        runner.commands.clear();
        if (!c.command.empty()) runner.answers.insert_or_assign(c.command, c.answer);
        // These branches have no ref from SetUp, so each gets a loose ref at k_commit to pass the
        // existence check. The files stay for later cases.
        if (c.branch == "feat/x.lock" || c.branch == "main" || c.branch == "feature/x")
            temp.write_file("src/proj/.git/refs/heads/" + c.branch, k_commit + "\n");
        EXPECT_EQ(message(call(arguments(c.branch))), c.message) << c.command;
        if (!c.not_run.empty()) {
            EXPECT_FALSE(ran(c.not_run)) << c.message;
        }
        // Nothing reaches the network before every local check passed.
        if (ran("git ls-remote")) {
            EXPECT_TRUE(ran("gh auth status")) << c.message;
        }
        // A push may only happen after ls-remote has run.
        EXPECT_FALSE(ran("git push") && !ran("git ls-remote")) << c.message;
    }
}

TEST_F(BridgeOpenPr, FoundCommitAndPullRequest) {
    // The branch is on the remote at the local commit: no push; an open pull
    // request for it is returned.
    runner.answers.insert_or_assign("git ls-remote --symref origin HEAD refs/heads/feat/x",
                                    exit_with(0, k_commit + "\trefs/heads/feat/x\n"));
    // The remote branch is already at k_commit and pr list returns pull request 3, so that URL
    // comes back with no push and no create.
    runner.answers.insert_or_assign(
        "gh pr list --repo octo/hello --head feat/x --state open --limit 1 --json url",
        exit_with(0, R"([{"url":"https://github.com/octo/hello/pull/3"}])"));
    EXPECT_EQ(message(call(arguments())), "url https://github.com/octo/hello/pull/3");
    EXPECT_FALSE(ran("git push"));
    EXPECT_FALSE(ran("gh pr create"));
}

TEST_F(BridgeOpenPr, UnusablePullRequestListsAreIgnored) {
    // Each listing is unusable: a URL with a trailing slash, an object instead of an array, an
    // empty array, a number, text that is not JSON, and a URL on another host. Each one falls
    // through to gh pr create.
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
    // A pr list that times out is also ignored rather than failing the request.
    runner.answers.insert_or_assign(
        "gh pr list --repo octo/hello --head feat/x --state open --limit 1 --json url",
        support::fail(RunError{RunFailure::timed_out, "gh", "", {}}));
    EXPECT_EQ(message(call(arguments())), "url https://github.com/octo/hello/pull/5");
    // The URL is looked for in standard output and standard error.
    runner.answers.insert_or_assign(
        "gh pr create --repo octo/hello --head feat/x --base main --title=Add x --body-file -",
        exit_with(0, "Creating pull request\n", "see (https://github.com/octo/hello/pull/77).\n"));
    // The URL is taken from inside the parentheses in standard error, without the ")." that
    // follows it.
    EXPECT_EQ(message(call(arguments())), "url https://github.com/octo/hello/pull/77");
}

TEST_F(BridgeOpenPr, TheRemotesHeadIsTheBaseElseTheExportsRefs) {
    // The remote reports trunk as its HEAD, so trunk becomes the --base of the new pull request.
    runner.answers.insert_or_assign("git ls-remote --symref origin HEAD refs/heads/feat/x",
                                    exit_with(0, "ref: refs/heads/trunk\tHEAD\n"));
    runner.answers.insert_or_assign(
        "gh pr create --repo octo/hello --head feat/x --base trunk --title=Add x --body-file -",
        exit_with(0, "https://github.com/octo/hello/pull/9\n"));
    EXPECT_EQ(message(call(arguments())), "url https://github.com/octo/hello/pull/9");

    // No HEAD from the remote: origin/HEAD of the export, else master when only
    // origin/master exists.
    runner.answers.insert_or_assign("git ls-remote --symref origin HEAD refs/heads/feat/x",
                                    exit_with(0));
    ::unlink(temp.at("src/proj/.git/refs/remotes/origin/HEAD").c_str());
    temp.write_file("src/proj/.git/refs/remotes/origin/master", k_commit + "\n");
    runner.answers.insert_or_assign(
        "gh pr create --repo octo/hello --head feat/x --base master --title=Add x --body-file -",
        exit_with(0, "https://github.com/octo/hello/pull/8\n"));
    EXPECT_EQ(message(call(arguments())), "url https://github.com/octo/hello/pull/8");
}

TEST_F(BridgeOpenPr, SymlinkedObjectsAreRefused) {
    // objects is moved aside and replaced by a symbolic link to it. The refusal comes before any
    // git config runs.
    ASSERT_EQ(::rename(temp.at("src/proj/.git/objects").c_str(), temp.at("objects").c_str()), 0);
    ASSERT_EQ(::symlink(temp.at("objects").c_str(), temp.at("src/proj/.git/objects").c_str()), 0);
    EXPECT_EQ(message(call(arguments())), "refusing a symlinked git objects");
    EXPECT_FALSE(ran("git config"));
}

TEST_F(BridgeOpenPr, ControlCharactersInTheBodyAreRefused) {
    Json body = arguments();
    body["body"] =
        "hidden \xE2\x80\xAE"
        "txt.exe";
    // The message names the code point of the control character, and no command runs.
    EXPECT_EQ(message(call(body)), "body contains the bidirectional control U+202E");
    EXPECT_TRUE(runner.commands.empty());
}

// Reads the whole file through one descriptor. Returns false when the file cannot be opened or
// read, leaving out unchanged.
bool read_file(const std::string& path, std::string& out) {
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    auto bytes = support::read_all(fd.get());
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
}

}  // namespace
