/*
 * Tests reading the agent server's JSON sidecar. parse_server_sidecar turns text into the url,
 * password and coding-root strings or a one-line error. read_server_sidecar opens the file and
 * refuses anything but a regular file of bounded size. It takes the agent's gid from the file's
 * group and checks that the coding root and the URL are ones the CLI may pass on. The fixture
 * writes each case into a temporary directory and collects the message of a refused read.
 */
#include "cli/server_sidecar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/temp_dir.hpp"
#include "text_file.hpp"

namespace {

using cli::parse_server_sidecar;
using cli::SidecarFields;

// A leading space and a trailing newline are accepted, and the escaped quote in the password is
// decoded. Members other than the three, whatever their type, are ignored.
TEST(ParseServerSidecar, TakesTheThreeStringMembers) {
    const auto parsed = parse_server_sidecar(
        " {\"url\":\"http://127.0.0.1:4096\",\"password\":\"p\\\"w\",\"projects_root\":"
        "\"/var/lib/opencode-agent/coding\",\"origins\":[1,2],\"x\":null}\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed,
              (SidecarFields{"http://127.0.0.1:4096", "p\"w", "/var/lib/opencode-agent/coding"}));
}

// Empty strings pass parsing; reading the file is where an empty URL or coding root is refused.
TEST(ParseServerSidecar, AcceptsEmptyStrings) {
    const auto parsed = parse_server_sidecar(R"({"url":"","password":"","projects_root":""})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, (SidecarFields{"", "", ""}));
}

// A top level that is not an object is refused first. Then url, password and projects_root are
// checked in that order, and the first that is absent or not a string is named, so a null url is
// reported even when projects_root is present.
TEST(ParseServerSidecar, ReportsTheFirstProblem) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[]", "expected a JSON object"},
        {"\"text\"", "expected a JSON object"},
        {"3", "expected a JSON object"},
        {"{}", "missing string field `url`"},
        {R"({"url":3})", "missing string field `url`"},
        {R"({"url":null,"projects_root":"/r"})", "missing string field `url`"},
        {R"({"url":"u","projects_root":"/r"})", "missing string field `password`"},
        {R"({"url":"u","password":["p"],"projects_root":"/r"})", "missing string field `password`"},
        {R"({"url":"u","password":"p"})", "missing string field `projects_root`"},
        {R"({"url":"u","password":"p","projects_root":{}})",
         "missing string field `projects_root`"},
    };
    for (const auto& [text, detail] : cases) {
        const auto parsed = parse_server_sidecar(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error(), detail) << text;
    }
}

TEST(ParseServerSidecar, InvalidJsonNamesLineAndColumn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", " at line 1 column 1"},
        {"{\n  \"url\": x}", " at line 2 column 10"},
        {"{} {}", " at line 1 column 4"},
        {"{\"url\":\"a\",}", " at line 1 column 12"},
    };
    for (const auto& [text, suffix] : cases) {
        const auto parsed = parse_server_sidecar(text);
        ASSERT_FALSE(parsed.ok()) << text;
        const std::string& detail = parsed.error();
        EXPECT_EQ(detail.rfind("invalid JSON: ", 0), 0u) << detail;
        ASSERT_GE(detail.size(), suffix.size());
        EXPECT_EQ(detail.substr(detail.size() - suffix.size()), suffix) << detail;
        EXPECT_EQ(detail.find("json.exception"), std::string::npos) << detail;
    }
}

// 200000 open brackets are rejected at column 129, where the 129th bracket exceeds the 128-level
// limit.
TEST(ParseServerSidecar, DeepNestingIsAnErrorNotACrash) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(parse_server_sidecar(deep).error(),
              "invalid JSON: nested deeper than 128 levels at line 1 column 129");
}

class ReadServerSidecar : public ::testing::Test {
protected:
    harness::TempDir dir;
    std::string path = dir / "server.json";
    const std::string good =
        R"({"url":"http://h","password":"p","projects_root":"/var/lib/opencode-agent/coding"})";

    // Expects a refused read with exit status 1 and returns its message. On an unexpected success
    // the EXPECT has already failed, and the empty string keeps error() from being called on a
    // success.
    std::string message() {
        const auto read = cli::read_server_sidecar(path);
        EXPECT_FALSE(read.ok());
        if (read.ok()) return "";
        EXPECT_EQ(read.error().status, 1);
        return read.error().message;
    }
};

// chown with uid -1 leaves the owner alone and changes only the group; that group, 4242, becomes
// agent_gid.
TEST_F(ReadServerSidecar, TakesTheGroupOfTheFile) {
    cli_test::write_text(path, good);
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), 4242), 0);
    const auto read = cli::read_server_sidecar(path);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->agent_gid, 4242u);
    EXPECT_EQ(read->fields.url, "http://h");
}

// The group comes from the link's target, 4343, not from the link.
TEST_F(ReadServerSidecar, FollowsASymbolicLinkToItsTargetsGroup) {
    const std::string target = dir / "real.json";
    cli_test::write_text(target, good);
    ASSERT_EQ(::chown(target.c_str(), static_cast<uid_t>(-1), 4343), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    const auto read = cli::read_server_sidecar(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->agent_gid, 4343u);
}

// A missing file, a directory and a dangling symbolic link all give the same message, which says
// how to start the server.
TEST_F(ReadServerSidecar, MissingOrNotARegularFile) {
    const std::string expected = "quarro: no server sidecar at " + path +
                                 " \u2014 start the server with: sudo systemctl start "
                                 "opencode-agent\n";
    EXPECT_EQ(message(), expected);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(message(), expected);
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), path.c_str()), 0);
    EXPECT_EQ(message(), expected);
}

// The agent's service owns the sidecar's directory and can put anything
// there: a FIFO nobody writes must not keep quarro waiting, an endless file
// must not be read to its end.
TEST_F(ReadServerSidecar, AFifoOrAnEndlessFileIsRefusedAtOnce) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    EXPECT_EQ(message(), "quarro: no server sidecar at " + path +
                             " \u2014 start the server with: sudo systemctl start "
                             "opencode-agent\n");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // A link to /dev/zero is refused like the FIFO, as not a regular file.
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    EXPECT_NE(message().find("no server sidecar"), std::string::npos);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // Trailing spaces push valid JSON past 64 KiB, so the file is refused by size alone.
    cli_test::write_text(path, good + std::string(100 * 1024, ' '));
    EXPECT_NE(message().find("larger than 64 KiB"), std::string::npos) << message();
}

TEST_F(ReadServerSidecar, RefusesACodingRootOtherThanTheMachines) {
    // The agent's service writes the file; /etc would let an export named apt
    // land on /etc/apt.
    for (const char* root : {"/etc", "/usr/local", "/var/lib/opencode-agent/coding/",
                             "/var/lib/opencode-agent//coding", ""}) {
        // The root must equal the machine's path byte for byte, so a trailing slash, a doubled
        // slash or an empty string is refused just like another directory.
        cli_test::write_text(
            path, std::string(R"({"url":"u","password":"p","projects_root":")") + root + "\"}");
        EXPECT_EQ(message(), "quarro: the server sidecar at " + path + " names the coding root " +
                                 root +
                                 ", but this machine's is /var/lib/opencode-agent/coding \u2014 "
                                 "refusing to export there; set OPENCODE_AGENT_CODING_ROOT of the "
                                 "agent server's service back to /var/lib/opencode-agent/coding\n");
    }
}

TEST_F(ReadServerSidecar, RefusesAServerUrlThatIsNotPlainHttp) {
    // The agent's service writes the URL; curl and the chat take it as an
    // argument.
    for (const char* url : {"", "--dir=/etc", "-x", "file:///etc/shadow", "ftp://127.0.0.1:1",
                            "http://127.0.0.1:1 --dir /", "http://h\\n", "HTTP://h"}) {
        // Rejected URLs include empty text, option-like strings, other schemes, embedded spaces or
        // backslashes, and an upper-case scheme, so the scheme is matched case-sensitively.
        cli_test::write_text(
            path, std::string(R"({"url":")") + url +
                      R"(","password":"p","projects_root":"/var/lib/opencode-agent/coding"})");
        EXPECT_NE(message().find("which is not a plain http:// or https:// URL"), std::string::npos)
            << url;
    }
    // A port, or a path after the host, is accepted for http and https alike.
    for (const char* url : {"http://127.0.0.1:4096", "https://localhost:1/base"}) {
        cli_test::write_text(
            path, std::string(R"({"url":")") + url +
                      R"(","password":"p","projects_root":"/var/lib/opencode-agent/coding"})");
        EXPECT_TRUE(cli::read_server_sidecar(path).ok()) << url;
    }
}

// Bytes that are not UTF-8 give a could-not-read message. Valid JSON with a wrong field type is
// reported as an invalid sidecar, with the parser's detail.
TEST_F(ReadServerSidecar, InvalidUtf8AndInvalidContent) {
    cli_test::write_text(path, "{\"url\":\"\xff\"}");
    EXPECT_EQ(message(), "quarro: could not read server sidecar at " + path +
                             ": stream did not contain valid UTF-8\n");
    cli_test::write_text(path, R"({"url":1})");
    EXPECT_EQ(message(),
              "quarro: invalid server sidecar at " + path + ": missing string field `url`\n");
}

}  // namespace
