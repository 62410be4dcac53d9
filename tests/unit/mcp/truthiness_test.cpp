/*
 * Runs is_truthy over JSON texts parsed by support::parse_json: false, null, zero of either sign,
 * the empty string, empty array and empty object are falsy, and every other row, even "0" or [0],
 * is truthy.
 */
#include "mcp/truthiness.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mcp {
namespace {

TEST(Truthiness, OfEachKindOfValue) {
    const struct {
        const char* json;
        bool truthy;
    } rows[] = {
        {"false", false},
        {"null", false},
        {"0", false},
        {"0.0", false},
        {"-0.0", false},
        {"\"\"", false},
        {"[]", false},
        {"{}", false},
        {"true", true},
        {"1", true},
        {"-1", true},
        {"0.5", true},
        {"\"0\"", true},
        {"\"false\"", true},
        {"[0]", true},
        {"{\"a\":0}", true},
        {"18446744073709551615", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(is_truthy(*support::parse_json(row.json)), row.truthy) << row.json;
}

}  // namespace
}  // namespace mcp
