#include "policy/origin_remote.hpp"

#include <gtest/gtest.h>

#include <string>

#include "github_text.hpp"

namespace {

using policy::GITHUB_ALIAS;
using policy::GITHUB_HOST;
using policy::parse_origin_remote;
using policy::RefusalKind;
using policy_rules_test::with_host;

constexpr char k_not_github[] = "origin is not a GitHub SSH remote";
constexpr char k_ssh_only[] =
    "the capability bridge pushes only over SSH; use an SSH remote for origin";

struct Accepted {
    const char* url;  // {H}, {A} expanded
    const char* owner;
    const char* repo;
    const char* kept_url;  // the url after trimming, expanded
};

class AcceptedRemote : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedRemote, YieldsOwnerRepoAndTrimmedUrl) {
    const Accepted& c = GetParam();
    const auto remote = parse_origin_remote(with_host(c.url));
    ASSERT_TRUE(remote.ok()) << with_host(c.url) << ": " << remote.error().message;
    EXPECT_EQ(remote->owner, c.owner);
    EXPECT_EQ(remote->repo, c.repo);
    EXPECT_EQ(remote->url, with_host(c.kept_url));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedRemote,
    testing::Values(
        // the scp-like form, surrounded by white space, .git removed
        Accepted{"  git@{H}:octo/hello.git \n", "octo", "hello", "git@{H}:octo/hello.git"},
        Accepted{"\t\xE2\x80\x83git@{H}:octo/hello\xC2\xA0", "octo", "hello", "git@{H}:octo/hello"},
        Accepted{"git@{H}:octo/hello/", "octo", "hello", "git@{H}:octo/hello/"},
        Accepted{"git@{H}:octo/hello.git/", "octo", "hello", "git@{H}:octo/hello.git/"},
        Accepted{"git@{A}:octo/hello.git", "octo", "hello", "git@{A}:octo/hello.git"},
        // ssh forms: port optional and of any value, trailing slash then .git removed
        Accepted{"ssh://git@{H}:22/octo/hello.git/", "octo", "hello",
                 "ssh://git@{H}:22/octo/hello.git/"},
        Accepted{"ssh://git@{H}/octo/hello", "octo", "hello", "ssh://git@{H}/octo/hello"},
        Accepted{"ssh://git@{H}:99999999999999999999/o/r", "o", "r",
                 "ssh://git@{H}:99999999999999999999/o/r"},
        Accepted{"ssh://git@{A}:443/o/r.git", "o", "r", "ssh://git@{A}:443/o/r.git"},
        Accepted{"ssh://{A}/octo/hello", "octo", "hello", "ssh://{A}/octo/hello"},
        Accepted{"ssh://{A}:2222/octo/hello", "octo", "hello", "ssh://{A}:2222/octo/hello"},
        Accepted{"{A}:octo/hello", "octo", "hello", "{A}:octo/hello"},
        // owner and repo characters; a name that is only .git before the ending
        Accepted{"git@{H}:A-b_c.9/x.y-z_0", "A-b_c.9", "x.y-z_0", "git@{H}:A-b_c.9/x.y-z_0"},
        Accepted{"git@{H}:o/.git.git", "o", ".git", "git@{H}:o/.git.git"},
        Accepted{"git@{H}:o/...", "o", "...", "git@{H}:o/..."},
        Accepted{"git@{H}:.o/r-", ".o", "r-", "git@{H}:.o/r-"}));

struct Refused {
    std::string url;  // {H}, {A} expanded
    const char* message;
};

class RefusedRemote : public testing::TestWithParam<Refused> {};

TEST_P(RefusedRemote, IsRefusedWithItsMessage) {
    const Refused& c = GetParam();
    const auto remote = parse_origin_remote(with_host(c.url));
    ASSERT_FALSE(remote.ok()) << with_host(c.url);
    EXPECT_EQ(remote.error().message, c.message) << with_host(c.url);
    EXPECT_EQ(remote.error().kind, RefusalKind::error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedRemote,
    testing::Values(
        Refused{"", "remote.origin.url is empty"}, Refused{"   \t\n", "remote.origin.url is empty"},
        Refused{"https://{H}/octo/hello.git", k_ssh_only},
        Refused{"http://{H}/octo/hello.git", k_ssh_only}, Refused{"  https://anything", k_ssh_only},
        // https is decided before anything else, even with a bad path
        Refused{"https://", k_ssh_only}, Refused{"git@example.com:octo/hello.git", k_not_github},
        Refused{"file:///srv/octo/hello.git", k_not_github},
        Refused{"/srv/octo/hello.git", k_not_github},
        Refused{"git@{H}.evil.example:o/r", k_not_github}, Refused{"GIT@{H}:o/r", k_not_github},
        Refused{"ssh://git@{H}:/octo/hello", k_not_github},   // colon without digits
        Refused{"ssh://git@{H}:22octo/hello", k_not_github},  // digits without slash
        Refused{"ssh://git@{H}:22", k_not_github},            // digits, then nothing
        Refused{"ssh://git@{H}", k_not_github},               // empty rest
        Refused{"ssh://git@{H}.evil/o/r", k_not_github},      // rest starts with "."
        Refused{"ssh://{H}/octo/hello", k_not_github},        // prefix 5, then "."
        Refused{"ssh://{A}x/octo/hello", k_not_github},       // alias followed by a letter
        Refused{"ssh://git@{A}x/octo/hello", k_not_github},
        Refused{"ssh://user@{H}/o/r", k_not_github},
        Refused{"git@{H}:octo", k_not_github},    // no slash
        Refused{"git@{H}:/hello", k_not_github},  // empty owner
        Refused{"git@{H}:octo//", k_not_github},  // empty repo after one slash
        Refused{"git@{H}:octo/", k_not_github},
        Refused{"git@{H}:octo/hello/x", k_not_github},  // further slash
        Refused{"git@{H}:-octo/hello", k_not_github},   // owner starts with "-"
        Refused{"git@{H}:octo/-hello", k_not_github}, Refused{"git@{H}:octo/..", k_not_github},
        Refused{"git@{H}:../hello", k_not_github}, Refused{"git@{H}:./hello", k_not_github},
        Refused{"git@{H}:octo/.", k_not_github},
        Refused{"git@{H}:octo/.git", k_not_github},          // empty once .git is gone
        Refused{"git@{H}:octo/he llo", k_not_github},        // a space
        Refused{"git@{H}:octo/h\xC3\xA9llo", k_not_github},  // non-ASCII
        Refused{"git@{H}:octo/hello\x01", k_not_github},
        Refused{std::string("git@{H}:octo/hel\0lo", 19), k_not_github},
        // ill-formed UTF-8 at the end is not white space to be trimmed away
        Refused{"git@{H}:octo/hello\xC2\x05", k_not_github},
        Refused{"git@{H}:octo/hello\xE2\x00\x80", k_not_github},
        // prefix 3 decides once it matches, even though its rest then fails
        Refused{"ssh://git@{H}x/octo/hello", k_not_github}));

TEST(ParseOriginRemote, LaterPrefixesAreReachedOnlyWhenEarlierOnesDoNotMatch) {
    if (GITHUB_ALIAS == GITHUB_HOST) GTEST_SKIP() << "the host has a single label";
    const auto remote = parse_origin_remote(with_host("ssh://git@{A}:22/o/r"));
    ASSERT_TRUE(remote.ok()) << remote.error().message;
    EXPECT_EQ(remote->owner, "o");
    EXPECT_EQ(remote->repo, "r");
}

std::string url_of_length(std::size_t bytes) {
    std::string url = with_host("git@{H}:octo/");
    url.append(bytes - url.size(), 'r');
    return url;
}

TEST(ParseOriginRemote, LengthIsCountedAfterTrimming) {
    const std::string longest = url_of_length(2048);
    const auto accepted = parse_origin_remote("  " + longest + "\n");
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    EXPECT_EQ(accepted->url, longest);
    EXPECT_EQ(accepted->repo.size(), 2048 - with_host("git@{H}:octo/").size());

    const auto refused = parse_origin_remote(url_of_length(2049));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "remote.origin.url is too long");

    // Length is judged before the prefix: an overlong https remote is "too long".
    const auto overlong_https = parse_origin_remote("https://" + std::string(2041, 'x'));
    ASSERT_FALSE(overlong_https.ok());
    EXPECT_EQ(overlong_https.error().message, "remote.origin.url is too long");
}

}  // namespace
