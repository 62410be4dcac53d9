/*
 * Table tests for the decimal parsers, the memory-size parser and the text of chained errors.
 * parse_u64 and parse_u16 accept only ASCII digits after at most one leading '+', with no
 * whitespace, and reject values above the type's maximum. parse_size_mib trims surrounding
 * whitespace, takes an optional K, M or G suffix in either case, defaults to MiB and truncates KiB
 * to whole MiB. Rejections echo the text as typed.
 */
#include "vm/values.hpp"

#include <gtest/gtest.h>

#include "vm/error.hpp"

namespace {

// 18446744073709551615 is 2^64 - 1 and parses; one more is rejected, so overflow is detected
// rather than wrapped.
TEST(ParseU64, Table) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"0", 0},
        {"4097", 4097},
        {"+4200", 4200},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(vm::parse_u64(text), expected) << text;
}

TEST(ParseU16, Table) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"0", 0},
        {"65535", 65535},
        {"+22", 22},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"70000", std::nullopt},
        {"4200 ", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(vm::parse_u16(text), expected) << text;
}

// "1023K" gives 0 because 1023 / 1024 truncates. 18014398509481983 is 2^54 - 1, and times 1024 it
// is 2^64 - 1024, the largest G count that fits; one more G overflows and is rejected below.
TEST(ParseSizeMib, Accepted) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"4G", 4096},
        {"4g", 4096},
        {"512M", 512},
        {"512m", 512},
        {"2048", 2048},
        {"1048576K", 1024},
        {"1048576k", 1024},
        {"1023K", 0},
        {"+4G", 4096},
        {" 4G ", 4096},
        {"\t512M\n", 512},
        {"0", 0},
        {"18014398509481983G", 18014398509481983u * 1024},
    };
    for (const auto& [text, expected] : cases) {
        const auto size = vm::parse_size_mib(text);
        ASSERT_TRUE(size.ok()) << text;
        EXPECT_EQ(*size, expected) << text;
    }
}

// T is not an accepted suffix, and an empty or whitespace-only text is rejected with the same
// message.
TEST(ParseSizeMib, RejectedWithTheTextAsTyped) {
    for (const std::string text : {"4.5G", "4GB", "G", "-4G", "4 G", "", "   ", "+G", "4T", "four",
                                   "1e3", "18014398509481984G", "18446744073709551616"}) {
        const auto size = vm::parse_size_mib(text);
        ASSERT_FALSE(size.ok()) << text;
        EXPECT_EQ(size.error().text(), "bad size '" + text + "' (use 512M, 4G, ...)");
    }
}

// os_error appends the system message and errno, and with_context keeps its own message while
// text() joins it to the cause with ": ".
TEST(ErrorText, CausesJoinedByColons) {
    const vm::Error inner = vm::os_error("create /s", support::OsError{13});
    EXPECT_EQ(inner.text(), "create /s: Permission denied (os error 13)");
    const vm::Error outer = vm::with_context("reserve", inner);
    EXPECT_EQ(outer.message, "reserve");
    EXPECT_EQ(outer.text(), "reserve: create /s: Permission denied (os error 13)");
    EXPECT_EQ(vm::error("plain").text(), "plain");
}

}  // namespace
