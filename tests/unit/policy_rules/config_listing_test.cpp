/*
 * Tests parse_config_listing, which splits NUL-separated output into name/value pairs, and
 * find_local_url_rewrites, which keeps the pairs of an effective listing that the outer listing
 * lacks. Both are table-driven and compare whole pair vectors.
 */
#include "policy/config_listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using policy::ConfigPair;
using policy::find_local_url_rewrites;
using policy::parse_config_listing;
using Pairs = std::vector<ConfigPair>;

// Builds a string with an explicit length, so embedded NULs are kept; a plain literal would stop
// at the first one.
std::string bytes(const char* text, std::size_t length) {
    return std::string(text, length);
}

struct ListingCase {
    std::string output;
    Pairs pairs;
};

class ConfigListing : public testing::TestWithParam<ListingCase> {};

TEST_P(ConfigListing, SplitsRecordsAtNulAndNameAtTheFirstLineFeed) {
    EXPECT_EQ(parse_config_listing(GetParam().output), GetParam().pairs);
}

// Trace: records end at each NUL, and the name ends at the first '\n'. The rest is the value as it
// stands, including further newlines, CR, spaces and the byte 0xff. A record without '\n' has an
// empty value. Empty input gives no pairs, but a single NUL gives one empty pair. A final NUL adds
// no record, yet "\0\0" after a record yields an extra empty pair.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigListing,
    testing::Values(ListingCase{"", {}}, ListingCase{bytes("\0", 1), {{"", ""}}},
                    ListingCase{bytes("url.a.insteadof\nb\0", 18), {{"url.a.insteadof", "b"}}},
                    ListingCase{bytes("n1\nv1\0n2\nv2\0", 12), {{"n1", "v1"}, {"n2", "v2"}}},
                    ListingCase{bytes("flag\0", 5), {{"flag", ""}}},
                    ListingCase{bytes("n\n\0", 3), {{"n", ""}}},
                    ListingCase{bytes("n\nline1\nline2\0", 14), {{"n", "line1\nline2"}}},
                    ListingCase{bytes("n\n\r v \0", 7), {{"n", "\r v "}}},
                    ListingCase{bytes("n\n\xff\0", 4), {{"n", "\xff"}}},
                    ListingCase{bytes("a\nb\0\0", 5), {{"a", "b"}, {"", ""}}},
                    // a last piece without its NUL is still a record
                    ListingCase{bytes("a\nb\0c\nd", 7), {{"a", "b"}, {"c", "d"}}}));

// effective is the repository's full list, outer the list without the repository's own settings,
// and local the pairs that must be reported.
struct RewriteCase {
    Pairs effective;
    Pairs outer;
    Pairs local;
};

class LocalRewrites : public testing::TestWithParam<RewriteCase> {};

TEST_P(LocalRewrites, AreThePairsOnlyTheEffectiveListHas) {
    EXPECT_EQ(find_local_url_rewrites(GetParam().effective, GetParam().outer), GetParam().local);
}

// Pairs are matched on name and value together: the same name with another value ("c", or "b "
// against "b") counts as local, and so does the same value under another name. Duplicates are
// reported once, in first-seen order; a pair also found in outer is never reported, even when it
// is repeated.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalRewrites,
    testing::Values(
        RewriteCase{{}, {}, {}},
        RewriteCase{{{"url.a.insteadof", "b"}}, {{"url.a.insteadof", "b"}}, {}},
        RewriteCase{{{"url.a.insteadof", "b"}}, {}, {{"url.a.insteadof", "b"}}},
        RewriteCase{
            {{"url.a.insteadof", "c"}}, {{"url.a.insteadof", "b"}}, {{"url.a.insteadof", "c"}}},
        RewriteCase{
            {{"url.a.insteadof", "b"}}, {{"url.x.insteadof", "b"}}, {{"url.a.insteadof", "b"}}},
        // the same pair twice in the repository is reported once, in first order
        RewriteCase{{{"url.z.insteadof", "1"}, {"url.a.insteadof", "2"}, {"url.z.insteadof", "1"}},
                    {},
                    {{"url.z.insteadof", "1"}, {"url.a.insteadof", "2"}}},
        // a global pair repeated locally is not local
        RewriteCase{
            {{"url.a.insteadof", "b"}, {"url.a.insteadof", "b"}}, {{"url.a.insteadof", "b"}}, {}},
        RewriteCase{
            {{"url.a.insteadof", "b "}}, {{"url.a.insteadof", "b"}}, {{"url.a.insteadof", "b "}}}));

}  // namespace
