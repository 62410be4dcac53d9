/*
 * Checks the UTF-8 helpers: decode_utf8_lossy, which replaces ill-formed input while keeping valid
 * text; trim and split_white_space, which treat only characters with the Unicode White_Space
 * property as space; and the functions that encode, count and decode code points.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using support::decode_utf8_lossy;

// The replacement that decode_utf8_lossy inserts; repeat_fffd builds n copies of it for the
// expected strings.
constexpr char k_fffd[] = "\xEF\xBF\xBD";

std::string repeat_fffd(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += k_fffd;
    return s;
}

struct LossyCase {
    const char* label;
    std::string input;
    std::string expected;
};

// A lead byte followed by valid continuations that stop short counts as one subpart and gets one
// replacement. Bytes that cannot continue a valid sequence at their position, as in the overlong,
// surrogate, above-range and F5 rows, are replaced one byte at a time. The output must itself be
// valid UTF-8.
TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpartOnce) {
    const std::vector<LossyCase> cases = {
        {"ascii", "plain /path", "plain /path"},
        {"valid multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", "a" + repeat_fffd(1) + "z"},
        {"two continuations", "\x80\xBF", repeat_fffd(2)},
        {"truncated 3-byte is one subpart", "\xE2\x82z", repeat_fffd(1) + "z"},
        {"truncated 4-byte at end", "\xF0\x9F\x98", repeat_fffd(1)},
        {"overlong C0", "\xC0\xAF", repeat_fffd(2)},
        {"overlong E0", "\xE0\x80\xAF", repeat_fffd(3)},
        {"surrogate", "\xED\xA0\x80", repeat_fffd(3)},
        {"above U+10FFFF", "\xF4\x90\x80\x80", repeat_fffd(4)},
        {"F5 lead", "\xF5\x80", repeat_fffd(2)},
        {"FF byte", "x\xFFy", "x" + repeat_fffd(1) + "y"},
        // The Unicode standard's example (table 3-8).
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + repeat_fffd(3) + "b" + repeat_fffd(1) + "c" + repeat_fffd(2) + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.label;
        EXPECT_TRUE(support::is_valid_utf8(decode_utf8_lossy(c.input))) << c.label;
    }
}

// Only White_Space characters are removed, at both ends; zero width space and word joiner stay.
// Byte runs that only resemble a space, such as a broken or cut-short sequence, are left alone,
// and so is a stray byte between trimmed spaces.
TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string input, expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {" \t\n\v\f\r x \r\n", "x"},
        {"\xC2\xA0"
         "a b"
         "\xE3\x80\x80",
         "a b"},  // NBSP, ideographic space
        {"\xE2\x80\x8A"
         "x"
         "\xE2\x80\xA8",
         "x"},                           // hair space, line separator
        {"\xC2\x85x\xE1\x9A\x80", "x"},  // NEL, ogham space mark
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x"},  // zero width space is not White_Space
        {"\xE2\x81\xA0"
         "x",
         "\xE2\x81\xA0"
         "x"},                               // word joiner neither
        {"x\xC3\xA0", "x\xC3\xA0"},          // a letter ending in 0xA0 stays
        {"\xC2\x05x", "\xC2\x05x"},          // broken sequence is not NEL
        {"x\xE3\x80", "x\xE3\x80"},          // cut-short ideographic space
        {"\xC2\xA0x\x80\xC2\xA0", "x\x80"},  // stray byte kept, spaces around go
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::trim(c.input), c.expected) << c.input;
}

TEST(SplitWhiteSpace, FieldsWithoutEmptyPieces) {
    // A run of spaces, tabs and the multibyte ideographic space counts as one separator, and
    // leading or trailing space yields no empty fields.
    const auto fields = support::split_white_space("  a\t\tb \xE3\x80\x80 c  ");
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0], "a");
    EXPECT_EQ(fields[1], "b");
    EXPECT_EQ(fields[2], "c");
    EXPECT_TRUE(support::split_white_space(" \t ").empty());
}

// The four code points take 1, 2, 3 and 4 bytes, so s is 10 bytes long. The third starts at byte
// offset 3, and decode_code_point reports its 3-byte length through len.
TEST(CodePoints, RoundTripAndCount) {
    std::string s;
    for (char32_t c : {U'A', U'\u00FF', U'\u20AC', U'\U0001F600'})
        support::append_code_point(s, c);
    EXPECT_EQ(s, "A\xC3\xBF\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(support::count_code_points(s), 4u);
    std::size_t len = 0;
    EXPECT_EQ(support::decode_code_point(s, 3, len), U'\u20AC');
    EXPECT_EQ(len, 3u);
}

}  // namespace
