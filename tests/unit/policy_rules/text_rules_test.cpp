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
    testing::Values(TitleCase{"Add the thing", std::nullopt},
                    TitleCase{"  padded title  ", std::nullopt},
                    TitleCase{"tab\there", std::nullopt}, TitleCase{"caf\xC3\xA9", std::nullopt},
                    TitleCase{"", "title must not be empty"},
                    TitleCase{"    ", "title must not be empty"},
                    TitleCase{"\xE3\x80\x80\xC2\xA0\t", "title must not be empty"},
                    // only white space, line breaks included: empty comes first
                    TitleCase{" \n ", "title must not be empty"},
                    TitleCase{"title\r", "title must be a single line"},
                    TitleCase{"two\nlines", "title must be a single line"},
                    TitleCase{"trailing newline\n", "title must be a single line"},
                    TitleCase{"\rcarriage", "title must be a single line"}));

}  // namespace
