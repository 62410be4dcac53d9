#include "cli/path_bytes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(JoinPath, PutsOneSlashBetween) {
    EXPECT_EQ(cli::join_path("/r", "a"), "/r/a");
    EXPECT_EQ(cli::join_path("/r/", "a"), "/r/a");
    EXPECT_EQ(cli::join_path("", "a"), "a");
    EXPECT_EQ(cli::join_path("/r", "/abs"), "/abs");
    EXPECT_EQ(cli::join_path("/r", ""), "/r/");
}

TEST(LastComponent, IgnoresTrailingSlashesAndDots) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/a/b", "b"},       {"/a/b/", "b"},          {"/a/b/.", "b"},
        {"b", "b"},          {"/", std::nullopt},     {"", std::nullopt},
        {".", std::nullopt}, {"/a/..", std::nullopt}, {"/a/\xff", "\xff"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(cli::last_component(path), expected) << path;
}

TEST(ParentPath, StepsUpOneComponent) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/a/b", "/a"},     {"/a/b/", "/a"}, {"/a", "/"},  {"/", std::nullopt},
        {"", std::nullopt}, {"a", ""},       {"a/b", "a"}, {"/a//b", "/a"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(cli::parent_path(path), expected) << path;
}

TEST(Display, WritesOutWhatATerminalWouldActOn) {
    EXPECT_EQ(cli::display("/a/\xff/b"), "/a/\\xff/b");
    EXPECT_EQ(cli::display("/a/\x1b[2J\n"), "/a/\\x1b[2J\\x0a");
    EXPECT_EQ(cli::display("/caf\xc3\xa9"), "/caf\xc3\xa9");
}

}  // namespace
