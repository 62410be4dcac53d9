/*
 * Pins json_text, which turns a value into display text, and is_truthy. Strings come out bare,
 * null and booleans as capitalised words, and numbers, arrays and objects as compact JSON with
 * sorted keys.
 */
#include "mcp/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mcp {
namespace {

TEST(JsonText, TextOfEachKindOfValue) {
    const struct {
        const char* json;
        std::string text;
    } rows[] = {
        {"\"plain\"", "plain"},
        {"\"\"", ""},
        {"null", "None"},
        {"true", "True"},
        {"false", "False"},
        {"7", "7"},
        {"-1.5", "-1.5"},
        {"[1,\"a\"]", "[1,\"a\"]"},
        {"{\"b\":1,\"a\":null}", "{\"a\":null,\"b\":1}"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(json_text(*parse_json(row.json)), row.text) << row.json;
}

TEST(JsonText, Truthiness) {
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
        EXPECT_EQ(is_truthy(*parse_json(row.json)), row.truthy) << row.json;
}

}  // namespace
}  // namespace mcp
