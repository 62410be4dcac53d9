/*
 * Tests the pull request URL matchers. match_pull_request_url gives the length of a URL at the
 * start of a text, is_pull_request_url asks whether the whole text is exactly one such URL, and
 * find_pull_request_url returns the first one found anywhere in a text. Each case is written with
 * {H}, which with_host expands, so the tables hold for whatever host the library was built with.
 */
#include "policy/pull_request_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "github_text.hpp"

namespace {

using policy::find_pull_request_url;
using policy::is_pull_request_url;
using policy::match_pull_request_url;
using policy_rules_test::with_host;

// length is the leading match minus the host's length, or empty when no URL starts the text; whole
// is the expected answer of is_pull_request_url.
struct MatchCase {
    const char* text;  // {H} expanded
    std::optional<std::size_t> length;
    bool whole;
};

class MatchUrl : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchUrl, MeasuresTheLeadingUrl) {
    const std::string text = with_host(GetParam().text);
    const auto expected = GetParam().length
                              ? std::optional(*GetParam().length + policy::GITHUB_HOST.size())
                              : std::nullopt;
    // A match ends after the digits, so a following ")", line feed or "/files" still gives 20,
    // while whole stays false.
    EXPECT_EQ(match_pull_request_url(text), expected) << text;
    EXPECT_EQ(is_pull_request_url(text), GetParam().whole) << text;
}

// Lengths are given without the host's own length, which the test adds.
INSTANTIATE_TEST_SUITE_P(
    Table, MatchUrl,
    testing::Values(MatchCase{"https://{H}/o/r/pull/12", 20, true},
                    MatchCase{"https://{H}/octo-cat/hello.world_2/pull/1234567", 44, true},
                    MatchCase{"https://{H}/o/r/pull/12)", 20, false},
                    MatchCase{"https://{H}/o/r/pull/12\n", 20, false},
                    MatchCase{"https://{H}/o/r/pull/12/", 20, false},
                    MatchCase{"https://{H}/o/r/pull/12/files", 20, false},
                    MatchCase{"https://{H}/o/r/pull/", std::nullopt, false},
                    MatchCase{"https://{H}/o/r/pull/x", std::nullopt, false},
                    MatchCase{"https://{H}/o/r/pulls/1", std::nullopt, false},
                    MatchCase{"https://{H}/o/r/issues/1", std::nullopt, false},
                    MatchCase{"https://{H}//r/pull/1", std::nullopt, false},
                    MatchCase{"https://{H}/o//pull/1", std::nullopt, false},
                    MatchCase{"https://{H}/o/r/x/pull/1", std::nullopt, false},
                    MatchCase{"https://{H}/o@x/r/pull/1", std::nullopt, false},
                    MatchCase{"http://{H}/o/r/pull/1", std::nullopt, false},
                    MatchCase{"https://{H}.evil.example/o/r/pull/1", std::nullopt, false},
                    MatchCase{"https://evil.example/{H}/o/r/pull/1", std::nullopt, false},
                    MatchCase{"HTTPS://{H}/o/r/pull/1", std::nullopt, false},
                    MatchCase{" https://{H}/o/r/pull/1", std::nullopt, false},
                    MatchCase{"", std::nullopt, false}));

struct FindCase {
    const char* text;                  // {H} expanded
    // An empty found means that no URL is expected anywhere in the text.
    std::optional<const char*> found;  // {H} expanded
};

class FindUrl : public testing::TestWithParam<FindCase> {};

TEST_P(FindUrl, FindsTheFirstUrl) {
    const auto found = find_pull_request_url(with_host(GetParam().text));
    if (!GetParam().found) {
        EXPECT_EQ(found, std::nullopt);
        return;
    }
    EXPECT_EQ(found, std::optional(with_host(*GetParam().found)));
}

// An earlier malformed candidate is skipped in favour of a later valid one. A letter before
// "https" does not block the match, and a line break inside the URL prevents it.
INSTANTIATE_TEST_SUITE_P(
    Table, FindUrl,
    testing::Values(
        FindCase{"Creating pull request for feat/x into main in o/r\n\n"
                 "https://{H}/o/r/pull/12\n",
                 "https://{H}/o/r/pull/12"},
        FindCase{"see (https://{H}/o/r/pull/12) now", "https://{H}/o/r/pull/12"},
        FindCase{"https://{H}/o/r/pull/\n", std::nullopt},
        FindCase{"https://{H}/o/r/pull/1\nhttps://{H}/o/r/pull/2\n", "https://{H}/o/r/pull/1"},
        FindCase{"https://{H}/o/r/pull/x https://{H}/o/r/pull/3", "https://{H}/o/r/pull/3"},
        FindCase{"xhttps://{H}/o/r/pull/4", "https://{H}/o/r/pull/4"},
        FindCase{"https://{H}/o/r/pull/5\r\n", "https://{H}/o/r/pull/5"},
        FindCase{"https://{H}/o/r/pu\nll/6", std::nullopt},
        FindCase{"https://https://{H}/o/r/pull/7", "https://{H}/o/r/pull/7"},
        FindCase{"https://{H}.evil.example/o/r/pull/8", std::nullopt},
        FindCase{"no url here", std::nullopt}, FindCase{"", std::nullopt},
        FindCase{"\n\n\n", std::nullopt}));

}  // namespace
