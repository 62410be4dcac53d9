/*
 * Tests the listing output. format_list lays out a PROJECT and SOURCE table and ends with a hint
 * line. It pads the first column to the widest project name, counted in characters with a floor of
 * seven, and puts two spaces before SOURCE. list_row names a live export by the last component of
 * its mount point. moved_row shows the full mount point with control bytes escaped.
 */
#include "cli/list_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The widest name has 11 characters, so the column is 11 plus two spaces and SOURCE starts at
// index 13.
TEST(FormatList, PadsTheProjectColumnToTheLongestName) {
    const std::string out = cli::format_list({{"a", "/home/u/a"}, {"longer-name", "/srv/x"}});
    EXPECT_EQ(out,
              "PROJECT      SOURCE\n"
              "a            /home/u/a\n"
              "longer-name  /srv/x\n"
              "close one: quarro unmount <project>\n");
    // Every source starts at the 14th character.
    EXPECT_EQ(std::string("PROJECT      SOURCE").find("SOURCE"), 13u);
}

// The name has only two characters, but the PROJECT header is seven wide, so the column stays at
// seven plus two.
TEST(FormatList, TheColumnIsAtLeastSevenWide) {
    EXPECT_EQ(cli::format_list({{"ab", "-"}}),
              "PROJECT  SOURCE\n"
              "ab       -\n"
              "close one: quarro unmount <project>\n");
}

TEST(FormatList, PadsByCharactersNotBytes) {
    // "ü" is two bytes and "日本" six; both count by characters.
    EXPECT_EQ(
        cli::format_list({{"m\xc3\xbcnchen-app", "/h/m"}, {"\xe6\x97\xa5\xe6\x9c\xac", "/h/j"}}),
        "PROJECT      SOURCE\n"
        "m\xc3\xbcnchen-app  /h/m\n"
        "\xe6\x97\xa5\xe6\x9c\xac           /h/j\n"
        "close one: quarro unmount <project>\n");
}

TEST(ListRow, NamesTheExportByItsLastComponent) {
    // Trailing slashes are dropped before the last component is taken. / stays /, a path ending in
    // .. is shown whole, and a missing source prints as -.
    const std::vector<std::pair<policy::LiveExport, std::pair<std::string, std::string>>> cases = {
        {{"/coding/app", "/home/u/app"}, {"app", "/home/u/app"}},
        {{"/coding/deep/er/", std::nullopt}, {"er", "-"}},
        {{"/", "/x"}, {"/", "/x"}},
        {{"/coding/..", std::nullopt}, {"/coding/..", "-"}},
    };
    for (const auto& [live, expected] : cases) {
        const cli::ListRow row = cli::list_row(live);
        EXPECT_EQ(row.project, expected.first) << live.mount_point;
        EXPECT_EQ(row.source, expected.second) << live.mount_point;
    }
}

// moved_row writes the ESC byte out as the four characters \x1b, while list_row on the same export
// still yields only the last component.
TEST(ListRows, AMovedExportIsShownWhereItIsNow) {
    const policy::LiveExport moved{"/var/lib/opencode-agent/aside\x1b[2J/app", "/home/u/app"};
    const cli::ListRow row = cli::moved_row(moved);
    EXPECT_EQ(row.project, "/var/lib/opencode-agent/aside\\x1b[2J/app");
    EXPECT_EQ(row.source, "/home/u/app");
    EXPECT_EQ(cli::list_row(moved).project, "app");
}

}  // namespace
