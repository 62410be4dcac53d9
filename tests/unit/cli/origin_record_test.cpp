#include "cli/origin_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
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
    EXPECT_EQ(cli::remote_from_git_output("host-a:a/b.git\n\n"), "host-a:a/b.git");
    EXPECT_EQ(cli::remote_from_git_output("host-a:a/b.git\r\n"), "host-a:a/b.git\r");
    EXPECT_EQ(cli::remote_from_git_output("x \n"), "x ");
    EXPECT_EQ(cli::remote_from_git_output("\n"), "");
    EXPECT_EQ(cli::remote_from_git_output("a\xff"), "a\xEF\xBF\xBD");
}

void git(const std::string& dir, std::vector<std::string> args) {
    support::ProcessSpec spec;
    spec.program = "git";
    spec.argv = {"git", "-C", dir};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    const auto ran = support::run_process(spec);
    ASSERT_TRUE(ran.ok());
    ASSERT_TRUE(ran->success()) << ran->stderr_bytes;
}

class WriteOriginRecord : public ::testing::Test {
protected:
    TempDir dir;
    std::string bridge = dir / "bridge";
    std::string host = dir / "proj";
    std::string record = dir / "bridge/origins/proj";

    void SetUp() override {
        ASSERT_EQ(::mkdir(bridge.c_str(), 0750), 0);
        ASSERT_EQ(::mkdir(host.c_str(), 0755), 0);
    }
    void make_repository(const std::string& remote) {
        git(host, {"init", "-q"});
        if (!remote.empty()) git(host, {"remote", "add", "origin", remote});
    }
    bool write() { return cli::write_origin_record(bridge, "/coding/proj", host); }
};

TEST_F(WriteOriginRecord, WritesTheRemoteAtomicallyWithPrivateModes) {
    make_repository("git@github.com:ann/proj.git");
    ASSERT_TRUE(write());
    EXPECT_EQ(read_text(record),
              "{\"source\":\"" + host + "\",\"remote\":\"git@github.com:ann/proj.git\"}\n");
    struct stat st;
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir / "bridge/origins").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(::access((record + ".tmp").c_str(), F_OK), 0);
}

TEST_F(WriteOriginRecord, ReplacesAnEarlierRecordAndResetsTheDirectoryMode) {
    make_repository("git@github.com:ann/new.git");
    ASSERT_EQ(::mkdir((dir / "bridge/origins").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((dir / "bridge/origins").c_str(), 0777), 0);
    write_text(record, "stale");
    ASSERT_TRUE(write());
    EXPECT_EQ(read_text(record),
              "{\"source\":\"" + host + "\",\"remote\":\"git@github.com:ann/new.git\"}\n");
    struct stat st;
    ASSERT_EQ(::stat((dir / "bridge/origins").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(WriteOriginRecord, NoRemoteRemovesAStaleRecord) {
    make_repository("");
    ASSERT_TRUE(write());  // nothing there: still a success
    ASSERT_EQ(::access(record.c_str(), F_OK), -1);
    ASSERT_EQ(::mkdir((dir / "bridge/origins").c_str(), 0700) == 0 || errno == EEXIST, true);
    write_text(record, "stale");
    ASSERT_TRUE(write());
    EXPECT_NE(::access(record.c_str(), F_OK), 0);
}

TEST_F(WriteOriginRecord, NotARepositoryIsLikeNoRemote) {
    ASSERT_TRUE(write());
    EXPECT_NE(::access(record.c_str(), F_OK), 0);
}

TEST_F(WriteOriginRecord, CreatesAMissingBridgeDirectory) {
    make_repository("r:x");
    bridge = dir / "new/deeper";
    ASSERT_TRUE(write());
    EXPECT_EQ(read_text(dir / "new/deeper/origins/proj"),
              "{\"source\":\"" + host + "\",\"remote\":\"r:x\"}\n");
}

TEST_F(WriteOriginRecord, RefusesSymbolicLinks) {
    make_repository("r:x");
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (dir / "bridge/origins").c_str()), 0);
    EXPECT_FALSE(write());
    struct stat st;
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the link's target is untouched
    EXPECT_NE(::access((elsewhere + "/proj").c_str(), F_OK), 0);

    const std::string linked_bridge = dir / "bridge-link";
    ASSERT_EQ(::symlink(bridge.c_str(), linked_bridge.c_str()), 0);
    EXPECT_FALSE(cli::write_origin_record(linked_bridge, "/coding/proj", host));
}

TEST_F(WriteOriginRecord, RefusesAHostPathThatIsNotUtf8AndANamelessExport) {
    EXPECT_FALSE(cli::write_origin_record(bridge, "/coding/p", dir / "bad\xff"));
    EXPECT_FALSE(cli::write_origin_record(bridge, "/", host));
    EXPECT_NE(::access((dir / "bridge/origins").c_str(), F_OK), 0);
}

}  // namespace
