/*
 * Pins the JSON codec: parse_json accepts exactly one value with JSON whitespace around it and
 * rejects anything else, dump_json writes sorted compact text and replaces invalid UTF-8, and
 * encode_json refuses such text instead. Nesting depth is capped at k_max_json_depth.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/json.hpp"

namespace mcp {
namespace {

TEST(JsonCodec, ObjectMembersAreWrittenInByteOrderAtEveryLevel) {
    // U+E000 (EE 80 80) sorts before U+1F600 (F0 9F 98 80) in byte order,
    // although UTF-16 order would put the astral character first.
    const auto value = parse_json(
        "{\"\xF0\x9F\x98\x80\":1,\"\xEE\x80\x80\":2,\"\xC3\xA9\":3,\"z\":{\"b\":1,\"a\":[{\"y\":1,"
        "\"x\":2}]},\"\\u007f\":4,\"A\":5}");
    ASSERT_TRUE(value);
    EXPECT_EQ(dump_json(*value),
              "{\"A\":5,\"z\":{\"a\":[{\"x\":2,\"y\":1}],\"b\":1},\"\x7f\":4,\"\xC3\xA9\":3,"
              "\"\xEE\x80\x80\":2,\"\xF0\x9F\x98\x80\":1}");
}

TEST(JsonCodec, AcceptsOneValueWithJsonWhitespaceAround) {
    for (const std::string text : {" 1 ", "\r{}\r", "\t[]\n", "\"\\u00e9\"", "null", "-0.5e3"}) {
        EXPECT_TRUE(parse_json(text)) << text;
    }
}

TEST(JsonCodec, RefusesWhatIsNotExactlyOneJsonValue) {
    // Rejected inputs include bytes before the value, trailing commas, leading zeros, a number
    // beyond double range, an unpaired surrogate escape, comments, a raw newline inside a string,
    // a vertical tab (not JSON whitespace) and two values back to back.
    const std::vector<std::string> texts = {
        "", " ", "{", "1 2", "{\"id\":1}{\"id\":2}", "\xEF\xBB\xBF{}", "\"\xFF\"", "[1,]", "NaN",
        "01", "\v", "'a'", "{\"a\":1,}", "1e400", "\"\\ud800\"", "// c\n1", "\"a\nb\"",
        // A NUL byte anywhere: inside a string, after a value, between values.
        std::string("\"a\0b\"", 5), std::string("{\"id\":1}\0", 9), std::string("1\0 2", 4),
        std::string("\0", 1)};
    for (const std::string& text : texts)
        EXPECT_FALSE(parse_json(text)) << text;
}

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonCodec, LimitsTheNestingDepth) {
    // Each opening bracket counts one level: exactly k_max_json_depth nested arrays parse, one
    // more fails, and wrapping the maximum in an object fails because the object adds a level.
    EXPECT_TRUE(parse_json(nested_arrays(k_max_json_depth)));
    EXPECT_FALSE(parse_json(nested_arrays(k_max_json_depth + 1)));
    EXPECT_FALSE(parse_json("{\"a\":" + nested_arrays(k_max_json_depth) + "}"));
    // Brackets inside strings, escaped quotes included, do not nest.
    const std::string brackets(1000, '[');
    // The escaped quote keeps the string open, so the thousand brackets are string content and add
    // no depth.
    EXPECT_TRUE(parse_json("[\"\\\"" + brackets + "\"]"));
}

TEST(JsonCodec, DumpReplacesInvalidUtf8AndEncodeRefusesIt) {
    const Json value = std::string(
        "a\xFF"
        "b");
    // dump_json never fails on bad bytes and writes the replacement bytes shown, while encode_json
    // reports the library's error with the byte index.
    EXPECT_EQ(dump_json(value),
              "\"a\xEF\xBF\xBD"
              "b\"");
    const auto encoded = encode_json(value);
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.error().message,
              "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
    EXPECT_EQ(*encode_json(Json{{"b", 1}, {"a", "\xC3\xA9"}}), "{\"a\":\"\xC3\xA9\",\"b\":1}");
}

TEST(JsonCodec, DuplicateMembersKeepTheLastValue) {
    // No error is raised for a repeated key; the later value overwrites the earlier one.
    EXPECT_EQ(dump_json(*parse_json("{\"id\":1,\"id\":2}")), "{\"id\":2}");
}

}  // namespace
}  // namespace mcp
