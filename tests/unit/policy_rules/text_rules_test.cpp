/*
 * Table tests for check_title and check_body. Each case goes through one of them; when a refusal
 * is expected, it must fail with kind error and exactly the given message. Title rows cover
 * accepted UTF-8 and padding, refused C0, DEL, C1 and bidirectional controls, invalid UTF-8,
 * whitespace-only titles counted as empty before line breaks are checked, and any CR or LF. Body
 * rows show that tab, LF and CR are allowed there while other controls are still refused.
 */
#include "policy/text_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// A title, or a body when `body` is set.
struct TextCase {
    std::string text;
    // When set, the exact refusal message expected.
    std::optional<std::string> refusal;  // absent: accepted
    // Chooses check_body; the default runs check_title.
    bool body = false;
};

class Text : public testing::TestWithParam<TextCase> {};

TEST_P(Text, IsJudged) {
    const TextCase& c = GetParam();
    // Each case runs through exactly one of the two checks.
    const auto result = c.body ? policy::check_body(c.text) : policy::check_title(c.text);
    if (!c.refusal) {
        // On an unexpected refusal, its message is printed.
        EXPECT_TRUE(result.ok()) << result.error().message;
        return;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, *c.refusal);
    EXPECT_EQ(result.error().kind, policy::RefusalKind::error);
}

// A tab is refused in a title but allowed in a body. The " \n " row shows the empty check runs
// before the single-line check.
INSTANTIATE_TEST_SUITE_P(
    Titles, Text,
    testing::Values(
        TextCase{"Add the thing", std::nullopt}, TextCase{"  padded title  ", std::nullopt},
        TextCase{"caf\xC3\xA9", std::nullopt},
        TextCase{"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\x96\xE7\x95\x8C",
                 std::nullopt},
        TextCase{"ship it \xF0\x9F\x9A\x80", std::nullopt},
        TextCase{"tab\there", "title contains the control character U+0009"},
        TextCase{"bell\a", "title contains the control character U+0007"},
        TextCase{"\x1B[2Jcleared", "title contains the control character U+001B"},
        TextCase{"nul\x01", "title contains the control character U+0001"},
        TextCase{"del\x7F", "title contains the control character U+007F"},
        TextCase{"c1 \xC2\x80", "title contains the control character U+0080"},
        TextCase{"csi \xC2\x9B"
                 "2J",
                 "title contains the control character U+009B"},
        TextCase{"c1 \xC2\x9F", "title contains the control character U+009F"},
        TextCase{"\xE2\x80\xAA"
                 "lre",
                 "title contains the bidirectional control U+202A"},
        TextCase{"rlo \xE2\x80\xAE"
                 "cod",
                 "title contains the bidirectional control U+202E"},
        TextCase{"lri \xE2\x81\xA6", "title contains the bidirectional control U+2066"},
        TextCase{"pdi \xE2\x81\xA9", "title contains the bidirectional control U+2069"},
        TextCase{"bad \xFF", "title is not valid UTF-8"}, TextCase{"", "title must not be empty"},
        TextCase{"    ", "title must not be empty"},
        TextCase{"\xE3\x80\x80\xC2\xA0\t", "title must not be empty"},
        // only white space, line breaks included: empty comes first
        TextCase{" \n ", "title must not be empty"},
        TextCase{"title\r", "title must be a single line"},
        TextCase{"two\nlines", "title must be a single line"},
        TextCase{"trailing newline\n", "title must be a single line"},
        TextCase{"\rcarriage", "title must be a single line"}));

// Unlike a title, an empty body is accepted, and tab, LF and CRLF pass. Vertical tab, form feed,
// backspace, ESC, DEL, U+0085 and bidirectional controls are still refused with their code point.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Text,
    testing::Values(TextCase{"", std::nullopt, true},
                    TextCase{"Line one\n\tindented\r\nline three\n", std::nullopt, true},
                    TextCase{"Gr\xC3\xBC\xC3\x9F"
                             "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89\n",
                             std::nullopt, true},
                    TextCase{"vertical\vtab", "body contains the control character U+000B", true},
                    TextCase{"form\ffeed", "body contains the control character U+000C", true},
                    TextCase{"\x1B]8;;https://evil/\x1B\\",
                             "body contains the control character U+001B", true},
                    TextCase{"back\bspace", "body contains the control character U+0008", true},
                    TextCase{"del\x7F", "body contains the control character U+007F", true},
                    TextCase{"nel \xC2\x85", "body contains the control character U+0085", true},
                    TextCase{"\xE2\x80\xAB"
                             "rle",
                             "body contains the bidirectional control U+202B", true},
                    TextCase{"\xE2\x80\xAC"
                             "pdf",
                             "body contains the bidirectional control U+202C", true},
                    TextCase{"\xE2\x80\xAD"
                             "lro",
                             "body contains the bidirectional control U+202D", true},
                    TextCase{"\xE2\x81\xA7"
                             "rli",
                             "body contains the bidirectional control U+2067", true},
                    TextCase{"\xE2\x81\xA8"
                             "fsi",
                             "body contains the bidirectional control U+2068", true}));

}  // namespace
