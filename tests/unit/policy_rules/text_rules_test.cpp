#include "policy/text_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct TitleCase {
    std::string title;
    std::optional<std::string> refusal;  // absent: accepted
};

class Title : public testing::TestWithParam<TitleCase> {};

TEST_P(Title, IsJudged) {
    const TitleCase& c = GetParam();
    const auto result = policy::check_title(c.title);
    if (!c.refusal) {
        EXPECT_TRUE(result.ok()) << result.error().message;
        return;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, *c.refusal);
    EXPECT_EQ(result.error().kind, policy::RefusalKind::error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Title,
    testing::Values(
        TitleCase{"Add the thing", std::nullopt}, TitleCase{"  padded title  ", std::nullopt},
        TitleCase{"caf\xC3\xA9", std::nullopt},
        TitleCase{"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\x96\xE7\x95\x8C",
                  std::nullopt},
        TitleCase{"ship it \xF0\x9F\x9A\x80", std::nullopt},
        TitleCase{"tab\there", "title contains the control character U+0009"},
        TitleCase{"bell\a", "title contains the control character U+0007"},
        TitleCase{"\x1B[2Jcleared", "title contains the control character U+001B"},
        TitleCase{"nul\x01", "title contains the control character U+0001"},
        TitleCase{"del\x7F", "title contains the control character U+007F"},
        TitleCase{"c1 \xC2\x80", "title contains the control character U+0080"},
        TitleCase{"csi \xC2\x9B"
                  "2J",
                  "title contains the control character U+009B"},
        TitleCase{"c1 \xC2\x9F", "title contains the control character U+009F"},
        TitleCase{"\xE2\x80\xAA"
                  "lre",
                  "title contains the bidirectional control U+202A"},
        TitleCase{"rlo \xE2\x80\xAE"
                  "cod",
                  "title contains the bidirectional control U+202E"},
        TitleCase{"lri \xE2\x81\xA6", "title contains the bidirectional control U+2066"},
        TitleCase{"pdi \xE2\x81\xA9", "title contains the bidirectional control U+2069"},
        TitleCase{"bad \xFF", "title is not valid UTF-8"}, TitleCase{"", "title must not be empty"},
        TitleCase{"    ", "title must not be empty"},
        TitleCase{"\xE3\x80\x80\xC2\xA0\t", "title must not be empty"},
        // only white space, line breaks included: empty comes first
        TitleCase{" \n ", "title must not be empty"},
        TitleCase{"title\r", "title must be a single line"},
        TitleCase{"two\nlines", "title must be a single line"},
        TitleCase{"trailing newline\n", "title must be a single line"},
        TitleCase{"\rcarriage", "title must be a single line"}));

struct BodyCase {
    std::string body;
    std::optional<std::string> refusal;  // absent: accepted
};

class Body : public testing::TestWithParam<BodyCase> {};

TEST_P(Body, IsJudged) {
    const BodyCase& c = GetParam();
    const auto result = policy::check_body(c.body);
    if (!c.refusal) {
        EXPECT_TRUE(result.ok()) << result.error().message;
        return;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, *c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Body,
    testing::Values(BodyCase{"", std::nullopt},
                    BodyCase{"Line one\n\tindented\r\nline three\n", std::nullopt},
                    BodyCase{"Gr\xC3\xBC\xC3\x9F"
                             "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89\n",
                             std::nullopt},
                    BodyCase{"vertical\vtab", "body contains the control character U+000B"},
                    BodyCase{"form\ffeed", "body contains the control character U+000C"},
                    BodyCase{"\x1B]8;;https://evil/\x1B\\",
                             "body contains the control character U+001B"},
                    BodyCase{"back\bspace", "body contains the control character U+0008"},
                    BodyCase{"del\x7F", "body contains the control character U+007F"},
                    BodyCase{"nel \xC2\x85", "body contains the control character U+0085"},
                    BodyCase{"\xE2\x80\xAB"
                             "rle",
                             "body contains the bidirectional control U+202B"},
                    BodyCase{"\xE2\x80\xAC"
                             "pdf",
                             "body contains the bidirectional control U+202C"},
                    BodyCase{"\xE2\x80\xAD"
                             "lro",
                             "body contains the bidirectional control U+202D"},
                    BodyCase{"\xE2\x81\xA7"
                             "rli",
                             "body contains the bidirectional control U+2067"},
                    BodyCase{"\xE2\x81\xA8"
                             "fsi",
                             "body contains the bidirectional control U+2068"}));

}  // namespace
