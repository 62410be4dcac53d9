/*
 * Tests the origin record, a one-line JSON file under the bridge's origins directory that pins the
 * git remote first seen for an exported project. json_string and origin_record_line build that
 * line, and remote_from_git_output cleans git's output. repository_origin reads the project's
 * origin without following links. pin_origin_record writes the record on first use and keeps it
 * when the origin is unchanged or differs, unless acceptance is given. origin_messages turns the
 * outcome into user-facing lines. The fixture drives git through run_process inside a temporary
 * tree.
 */
#include "cli/origin_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness/temp_dir.hpp"
#include "support/process.hpp"
#include "text_file.hpp"

namespace {

using cli_test::read_text;
using cli_test::write_text;
using harness::TempDir;

TEST(JsonString, EscapesLikeACompactWriter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/ann/proj", "\"/home/ann/proj\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string(1, '\0'), "\"\\u0000\""},
        {"caf\xc3\xa9/\xe2\x82\xac", "\"caf\xc3\xa9/\xe2\x82\xac\""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(cli::json_string(text), expected);
}

TEST(OriginRecordLine, SourceThenRemoteOnOneLine) {
    EXPECT_EQ(cli::origin_record_line("/home/ann/proj", "host-a:ann/proj.git"),
              "{\"source\":\"/home/ann/proj\",\"remote\":\"host-a:ann/proj.git\"}\n");
}

TEST(RemoteFromGitOutput, DropsTrailingLineFeedsOnly) {
    // Every trailing line feed is dropped, but a carriage return or space before them stays. An
    // invalid byte such as \xff becomes the UTF-8 replacement character.
    EXPECT_EQ(cli::remote_from_git_output("host-a:a/b.git\n\n"), "host-a:a/b.git");
    EXPECT_EQ(cli::remote_from_git_output("host-a:a/b.git\r\n"), "host-a:a/b.git\r");
    EXPECT_EQ(cli::remote_from_git_output("x \n"), "x ");
    EXPECT_EQ(cli::remote_from_git_output("\n"), "");
    EXPECT_EQ(cli::remote_from_git_output("a\xff"), "a\xEF\xBF\xBD");
}

// Runs git with -C dir so each command acts on that directory. A failed start or a non-zero exit
// fails the test with git's stderr, though ASSERT here returns only from this helper and not from
// the calling test.
void git(const std::string& dir, std::vector<std::string> args) {
    support::ProcessSpec spec;
    spec.program = "git";
    spec.argv = {"git", "-C", dir};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    const auto ran = support::run_process(spec);
    ASSERT_TRUE(ran.ok());
    ASSERT_TRUE(ran->success()) << ran->stderr_bytes;
}

class PinOriginRecord : public ::testing::Test {
protected:
    TempDir dir;
    // Members initialize in declaration order, so dir exists before these paths are built from it.
    std::string bridge = dir / "bridge";
    std::string host = dir / "proj";
    std::string record = dir / "bridge/origins/proj";

    void SetUp() override {
        ASSERT_EQ(::mkdir(bridge.c_str(), 0750), 0);
        ASSERT_EQ(::mkdir(host.c_str(), 0755), 0);
    }
    void make_repository(const std::string& remote) {
        git(host, {"init", "-q"});
        // An empty remote leaves the repository without an origin.
        if (!remote.empty()) git(host, {"remote", "add", "origin", remote});
    }
    void set_remote(const std::string& remote) {
        git(host, {"config", "remote.origin.url", remote});
    }
    // Returns a default PinnedOrigin on failure so the test can go on after the error is reported.
    cli::PinnedOrigin pin(cli::OriginAcceptance acceptance = cli::OriginAcceptance::keep) {
        auto pinned = cli::pin_origin_record(bridge, "/coding/proj", host, acceptance);
        EXPECT_TRUE(pinned.ok()) << pinned.error();
        return pinned.ok() ? *pinned : cli::PinnedOrigin{};
    }
    // The exact line expected in the record for this fixture's host path.
    std::string line(const std::string& remote) {
        return "{\"source\":\"" + host + "\",\"remote\":\"" + remote + "\"}\n";
    }
};

using Outcome = cli::PinnedOrigin::Outcome;

TEST_F(PinOriginRecord, FirstUseWritesTheRecordWithPrivateModesAndSaysSo) {
    make_repository("git@github.com:ann/proj.git");
    const cli::PinnedOrigin pinned = pin();
    EXPECT_EQ(pinned.outcome, Outcome::recorded);
    EXPECT_EQ(read_text(record), line("git@github.com:ann/proj.git"));
    EXPECT_EQ(
        cli::origin_messages(pinned),
        std::vector<std::string>{"quarro: recorded origin git@github.com:ann/proj.git for proj"});
    struct stat st;
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    // The record is 0600, origins is 0700, and no .tmp file is left beside the record.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir / "bridge/origins").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(::access((record + ".tmp").c_str(), F_OK), 0);

    // The next run with the same origin says nothing.
    const cli::PinnedOrigin again = pin();
    EXPECT_EQ(again.outcome, Outcome::unchanged);
    EXPECT_TRUE(cli::origin_messages(again).empty());
}

TEST_F(PinOriginRecord, AChangedOriginKeepsTheRecordUntilAccepted) {
    make_repository("git@github.com:ann/proj.git");
    pin();
    // The new origin contains an ESC byte. The record keeps the old value, and the message shows
    // the byte escaped as \x1b.
    set_remote("git@github.com:mallory/\x1b[2Jproj.git");
    const cli::PinnedOrigin pinned = pin();
    EXPECT_EQ(pinned.outcome, Outcome::differs);
    EXPECT_EQ(read_text(record), line("git@github.com:ann/proj.git"));
    EXPECT_EQ(cli::origin_messages(pinned),
              (std::vector<std::string>{
                  "quarro: the origin of proj differs from the recorded one; open_pr keeps "
                  "pushing only to the recorded origin",
                  "quarro:   recorded origin:   git@github.com:ann/proj.git",
                  "quarro:   repository origin: git@github.com:mallory/\\x1b[2Jproj.git",
                  "quarro: if the new origin is right, accept it with `quarro --bridge "
                  "--accept-origin` in the project"}));

    // With accept, the new origin replaces the record and the outcome is recorded again.
    set_remote("git@github.com:ann/moved.git");
    EXPECT_EQ(pin(cli::OriginAcceptance::accept).outcome, Outcome::recorded);
    EXPECT_EQ(read_text(record), line("git@github.com:ann/moved.git"));
}

TEST_F(PinOriginRecord, NoRemoteKeepsAnEarlierRecord) {
    make_repository("git@github.com:ann/proj.git");
    pin();
    git(host, {"remote", "remove", "origin"});
    // Even with accept, a missing origin counts as differing and leaves the record in place.
    const cli::PinnedOrigin pinned = pin(cli::OriginAcceptance::accept);
    EXPECT_EQ(pinned.outcome, Outcome::differs);
    EXPECT_EQ(read_text(record), line("git@github.com:ann/proj.git"));
}

TEST_F(PinOriginRecord, NotARepositoryWritesNothing) {
    // Not a git repository, so there is no origin: nothing is written and no message is produced.
    EXPECT_EQ(pin().outcome, Outcome::unchanged);
    EXPECT_NE(::access(record.c_str(), F_OK), 0);
}

TEST_F(PinOriginRecord, ARecordOfAnotherDirectoryIsReplacedAsAFirstUse) {
    make_repository("r:x");
    // origins is created 0777 beforehand, and a stale record names another source. Pinning must
    // replace the record and still tighten origins to 0700.
    ASSERT_EQ(::mkdir((dir / "bridge/origins").c_str(), 0777), 0);
    write_text(record, "{\"source\":\"/elsewhere\",\"remote\":\"r:y\"}\n");
    EXPECT_EQ(pin().outcome, Outcome::recorded);
    EXPECT_EQ(read_text(record), line("r:x"));
    struct stat st;
    ASSERT_EQ(::stat((dir / "bridge/origins").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PinOriginRecord, IncludesOfTheRepositoryAreNotFollowed) {
    make_repository("");
    write_text(dir / "included", "[remote \"origin\"]\n\turl = r:included\n");
    // The origin url lives only in an included config file, and includes are not followed, so the
    // repository has no origin.
    git(host, {"config", "include.path", dir / "included"});
    EXPECT_EQ(pin().outcome, Outcome::unchanged);
    EXPECT_NE(::access(record.c_str(), F_OK), 0);
}

// The agent may swap the project's .git for a link to another repository's
// at any moment: the origin read is never that repository's.
TEST_F(PinOriginRecord, ADotGitSwappedForALinkIsNeverRead) {
    make_repository("r:own");
    const std::string other = dir / "other";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    git(other, {"init", "-q"});
    git(other, {"remote", "add", "origin", "r:other"});
    const std::string own_git = host + "/.git", link = host + "/.git-link";
    ASSERT_EQ(::symlink((other + "/.git").c_str(), link.c_str()), 0);
    std::atomic<bool> done{false};
    // The swapper keeps exchanging .git with a link to the other repository, so every read races a
    // swap. Across 2000 reads none may return the other origin. done is atomic so the loop sees
    // the final store.
    std::thread swapper([&] {
        while (!done)  // .git: the directory and the link, in turns
            ::renameat2(AT_FDCWD, own_git.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    for (int i = 0; i < 2000; ++i) {
        const auto origin = cli::repository_origin(host);
        EXPECT_NE(origin.value_or(""), "r:other") << "read through the link, round " << i;
    }
    done = true;
    swapper.join();
}

TEST_F(PinOriginRecord, RefusesSymbolicLinks) {
    make_repository("r:x");
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    // origins is a link to elsewhere. Pinning must fail without changing the mode of elsewhere or
    // writing a record into it.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (dir / "bridge/origins").c_str()), 0);
    EXPECT_FALSE(
        cli::pin_origin_record(bridge, "/coding/proj", host, cli::OriginAcceptance::keep).ok());
    struct stat st;
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the link's target is untouched
    EXPECT_NE(::access((elsewhere + "/proj").c_str(), F_OK), 0);

    const std::string linked_bridge = dir / "bridge-link";
    // A bridge path that is itself a link is refused too.
    ASSERT_EQ(::symlink(bridge.c_str(), linked_bridge.c_str()), 0);
    EXPECT_FALSE(
        cli::pin_origin_record(linked_bridge, "/coding/proj", host, cli::OriginAcceptance::keep)
            .ok());
}

TEST_F(PinOriginRecord, RefusesAHostPathThatIsNotUtf8AndANamelessExport) {
    // A host path with a non-UTF-8 byte is refused, since the record's JSON string needs valid
    // UTF-8.
    EXPECT_FALSE(
        cli::pin_origin_record(bridge, "/coding/p", dir / "bad\xff", cli::OriginAcceptance::keep)
            .ok());
    // An export of / has no last component to name a record. Neither refusal creates the origins
    // directory.
    EXPECT_FALSE(cli::pin_origin_record(bridge, "/", host, cli::OriginAcceptance::keep).ok());
    EXPECT_NE(::access((dir / "bridge/origins").c_str(), F_OK), 0);
}

}  // namespace
