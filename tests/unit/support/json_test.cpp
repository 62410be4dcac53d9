/*
 * Tests support's JSON layer. parse_json must accept exactly one value with JSON whitespace around
 * it and otherwise return a reason and, when known, a byte position. write_json sorts object
 * members by byte order in compact or indented layout and replaces invalid UTF-8, which
 * write_json_strict refuses. find_member looks only in objects, and describe_json renders each
 * kind of value as text.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support {
namespace {

TEST(Json, ObjectMembersAreWrittenInByteOrderAtEveryLevel) {
    // U+E000 (EE 80 80) sorts before U+1F600 (F0 9F 98 80) in byte order,
    // although UTF-16 order would put the astral character first.
    const auto value = parse_json(
        "{\"\xF0\x9F\x98\x80\":1,\"\xEE\x80\x80\":2,\"\xC3\xA9\":3,\"z\":{\"b\":1,\"a\":[{\"y\":1,"
        "\"x\":2}]},\"\\u007f\":4,\"A\":5}");
    ASSERT_TRUE(value);
    EXPECT_EQ(write_json(*value),
              "{\"A\":5,\"z\":{\"a\":[{\"x\":2,\"y\":1}],\"b\":1},\"\x7f\":4,\"\xC3\xA9\":3,"
              "\"\xEE\x80\x80\":2,\"\xF0\x9F\x98\x80\":1}");
}

TEST(Json, IndentedLayoutUsesTwoSpacesAndNoFinalNewline) {
    // The input gives b before a; the output puts a first.
    EXPECT_EQ(write_json(Json{{"b", Json::array({1})}, {"a", nullptr}}, JsonLayout::indented),
              "{\n  \"a\": null,\n  \"b\": [\n    1\n  ]\n}");
}

TEST(Json, AcceptsOneValueWithJsonWhitespaceAround) {
    for (const std::string text : {" 1 ", "\r{}\r", "\t[]\n", "\"\\u00e9\"", "null", "-0.5e3"}) {
        EXPECT_TRUE(parse_json(text)) << text;
    }
}

TEST(Json, RefusesWhatIsNotExactlyOneJsonValue) {
    // Refused: empty or blank input, unfinished values, two values, a bad byte in a string,
    // trailing commas, NaN, a leading zero, vertical tab as whitespace, single quotes, a number
    // out of range, a lone surrogate escape, a comment and a raw newline in a string.
    const std::vector<std::string> texts = {
        "", " ", "{", "1 2", "{\"id\":1}{\"id\":2}", "\xEF\xBB\xBF{}", "\"\xFF\"", "[1,]", "NaN",
        "01", "\v", "'a'", "{\"a\":1,}", "1e400", "\"\\ud800\"", "// c\n1", "\"a\nb\"",
        // A NUL byte anywhere: inside a string, after a value, between values.
        std::string("\"a\0b\"", 5), std::string("{\"id\":1}\0", 9), std::string("1\0 2", 4),
        std::string("\0", 1)};
    for (const std::string& text : texts)
        EXPECT_FALSE(parse_json(text)) << text;
}

TEST(Json, TheErrorIsTheReasonWithoutTheLibrarysIdentifierAndWhereReadingStopped) {
    const auto broken = parse_json("[1,");
    ASSERT_FALSE(broken);
    // The reason keeps the position text but drops the library's error identifier.
    EXPECT_EQ(broken.error().reason,
              "parse error at line 1, column 4: syntax error while parsing value - unexpected end "
              "of input; expected '[', '{', or a literal");
    // The position counts from 1. "[1," has 3 bytes, so 4 is one past its end.
    EXPECT_EQ(broken.error().byte, 4u);
    // An out-of-range number has no byte position.
    EXPECT_EQ(parse_json("1e400").error().byte, std::nullopt);
    // One space plus 129 brackets: the 129th bracket is at 1-based position 130, which is
    // k_max_json_depth + 2.
    const auto deep = parse_json(" " + std::string(k_max_json_depth + 1, '['));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().reason, "nested deeper than 128 levels");
    EXPECT_EQ(deep.error().byte, k_max_json_depth + 2);
}

// depth opening brackets followed by depth closing brackets.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Json, LimitsTheNestingDepth) {
    // 128 levels pass and 129 fail. The object wrapper adds one level, so 128 arrays inside it
    // fail.
    EXPECT_TRUE(parse_json(nested_arrays(k_max_json_depth)));
    EXPECT_FALSE(parse_json(nested_arrays(k_max_json_depth + 1)));
    EXPECT_FALSE(parse_json("{\"a\":" + nested_arrays(k_max_json_depth) + "}"));
    // Brackets inside strings, escaped quotes included, do not nest.
    const std::string brackets(1000, '[');
    // The string holds an escaped quote and then 1000 brackets, all as string content.
    EXPECT_TRUE(parse_json("[\"\\\"" + brackets + "\"]"));
}

TEST(Json, WriteReplacesInvalidUtf8AndStrictWriteRefusesIt) {
    // The bad byte sits at index 1, between "a" and "b".
    const Json value = std::string(
        "a\xFF"
        "b");
    // The bad byte is replaced in place, and the other bytes are kept.
    EXPECT_EQ(write_json(value),
              "\"a\xEF\xBF\xBD"
              "b\"");
    const auto encoded = write_json_strict(value);
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.error().message, "invalid UTF-8 byte at index 1: 0xFF");
    // Strict writing of valid input also sorts members: b is given first but a is written first.
    EXPECT_EQ(*write_json_strict(Json{{"b", 1}, {"a", "\xC3\xA9"}}),
              "{\"a\":\"\xC3\xA9\",\"b\":1}");
}

TEST(Json, DuplicateMembersKeepTheLastValue) {
    EXPECT_EQ(write_json(*parse_json("{\"id\":1,\"id\":2}")), "{\"id\":2}");
}

TEST(Json, FindMemberOnlyInObjects) {
    const Json object{{"a", 1}};
    ASSERT_NE(find_member(object, "a"), nullptr);
    EXPECT_EQ(*find_member(object, "a"), 1);
    EXPECT_EQ(find_member(object, "b"), nullptr);
    // An array that holds "a" is not an object, so nothing is found.
    EXPECT_EQ(find_member(Json::array({"a"}), "a"), nullptr);
}

TEST(Json, DescriptionOfEachKindOfValue) {
    // Strings print raw without quotes; null, true and false print as the words shown; arrays and
    // objects print as compact JSON with sorted members.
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
    for (const auto& row : rows) {
        const auto value = parse_json(row.json);
        EXPECT_EQ(describe_json(&*value), row.text) << row.json;
    }
    // A null pointer reads as "None", the same as JSON null.
    EXPECT_EQ(describe_json(nullptr), "None");
}

}  // namespace
}  // namespace support
