/*
 * Checks the usage text's layout: its line count, a fixed set of its lines, the column where the
 * command descriptions start, and the version line.
 */
#include "cli/usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/utf8.hpp"

namespace {

// Splits on line feeds and drops them. The text is expected to end in one: the final feed moves
// start to text.size() and ends the loop, so a\nb\n gives [a, b].
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(Usage, HasEighteenLinesEachEndedByALineFeed) {
    const std::string_view text = cli::usage_text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 18u);
    EXPECT_EQ(lines[0], "quarro \u2014 export the current directory and chat with the agent");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Usage:");
    EXPECT_EQ(lines[6],
              "  quarro doctor [--json]    check every precondition and say how to fix each");
    EXPECT_EQ(lines[8],
              "  quarro opencode <...>     run the agent's OpenCode CLI as opencode-agent");
    EXPECT_EQ(lines[10], "");
    EXPECT_EQ(lines[13], "");
    EXPECT_EQ(lines[14], "OpenCode flags are not forwarded implicitly; use `quarro opencode ...`.");
    EXPECT_EQ(lines[15], "");
    EXPECT_EQ(lines[16],
              "`quarro --bridge --accept-origin` replaces the origin pinned for open_pr");
}

TEST(Usage, DescriptionsStartAtTheTwentyNinthCharacter) {
    const auto lines = lines_of(cli::usage_text());
    // Entries 3 to 9 list the commands. Byte 27 is a space and byte 28 is not, and the first 28
    // bytes must count as 28 code points, so byte 28 is also the 29th character.
    for (std::size_t i = 3; i <= 9; ++i) {
        const std::string& line = lines[i];
        ASSERT_GT(line.size(), 29u) << line;
        EXPECT_EQ(line[27], ' ') << line;
        EXPECT_NE(line[28], ' ') << line;
        EXPECT_EQ(support::count_code_points(line.substr(0, 28)), 28u) << line;
    }
}

TEST(Usage, VersionLine) {
    EXPECT_EQ(cli::k_version_line, "quarro 1.8.0\n");
}

}  // namespace
