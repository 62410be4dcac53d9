/*
 * Checks the Result type and its TRY and TRY_ASSIGN macros, which hand a failing call's error back
 * to the caller, along with split from the text helpers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/text.hpp"

namespace {

using support::Error;
using support::Result;

// Fails with a message naming the character for anything outside '0' to '9'; otherwise it converts
// the digit to its value.
Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return support::fail_message(std::string("not a digit: ") + c);
    return c - '0';
}

// A failing parse ends the function with that parse's own error, as the message in the 'x' case
// shows.
Result<int> add_digits(char a, char b) {
    TRY_ASSIGN(int x, parse_digit(a));
    TRY_ASSIGN(int y, parse_digit(b));
    return x + y;
}

Result<void> check_digit(char c) {
    TRY(parse_digit(c));
    return {};
}

TEST(Result, TryPassesTheFirstErrorUp) {
    EXPECT_EQ(*add_digits('3', '4'), 7);
    const auto bad = add_digits('3', 'x');
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "not a digit: x");
    EXPECT_TRUE(check_digit('1').ok());
    EXPECT_EQ(check_digit('?').error().message, "not a digit: ?");
}

TEST(Result, HoldsMoveOnlyValues) {
    Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
    ASSERT_TRUE(r);
    // value() on an rvalue Result moves the unique_ptr out, since it cannot be copied.
    std::unique_ptr<int> p = std::move(r).value();
    EXPECT_EQ(*p, 5);
}

}  // namespace

namespace {

// Pieces between separators are kept even when empty, so n separators give n + 1 pieces and ""
// gives one empty piece.
TEST(Split, KeepsEmptyPieces) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(support::split("a::b", ':'), (V{"a", "", "b"}));
    EXPECT_EQ(support::split("", ':'), (V{""}));
    EXPECT_EQ(support::split(":x:", ':'), (V{"", "x", ""}));
}

}  // namespace
