/*
 * Checks three helpers behind unmounting an export. is_plain_name accepts an operand only if it is
 * a single component that is not . or .., and trailing slashes are allowed. unmount_command builds
 * the sudo argv that reruns the executable's __unmount-export step. find_export_containing reports
 * the mount point strictly below a coding root that holds a path, and it reads the live mount
 * table.
 */
#include "cli/export_lookup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/unmount_export.hpp"

namespace {

TEST(IsPlainName, OneComponentThatIsAName) {
    // A space and a non-UTF-8 byte are accepted. An inner or leading slash, a lone . or .., or an
    // empty string is rejected.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"app", true},   {"app/", true}, {"app//", true}, {".hidden", true},
        {"a b", true},   {"\xff", true}, {"", false},     {".", false},
        {"..", false},   {"./", false},  {"../", false},  {"./app", false},
        {"/app", false}, {"a/b", false}, {"/", false},    {"a/b/", false},
    };
    for (const auto& [operand, expected] : cases)
        EXPECT_EQ(cli::is_plain_name(operand), expected) << "'" << operand << "'";
}

TEST(UnmountCommand, RunsTheRootStepOnAPathThatEndsInAName) {
    const std::string exe = "/usr/bin/quarro";
    EXPECT_EQ(cli::unmount_command(exe, "/r/app", cli::Lazy::no),
              (std::vector<std::string>{"sudo", exe, "__unmount-export", "/r/app"}));
    // A lazy unmount inserts -l before the path, and trailing slashes are trimmed from the path.
    EXPECT_EQ(cli::unmount_command(exe, "/r/app//", cli::Lazy::yes),
              (std::vector<std::string>{"sudo", exe, "__unmount-export", "-l", "/r/app"}));
}

TEST(FindExportContaining, NothingAtOrAboveTheCodingRoot) {
    // "/" is a mount point, but never strictly below a coding root.
    EXPECT_EQ(cli::find_export_containing("/", "/"), std::nullopt);
    EXPECT_EQ(cli::find_export_containing("/nonexistent-root", "/elsewhere/x"), std::nullopt);
    EXPECT_EQ(cli::find_export_containing("/nonexistent-root", "/nonexistent-root"), std::nullopt);
    // /proc is a mount point strictly below "/".
    EXPECT_EQ(cli::find_export_containing("/", "/proc/self"), "/proc");
}

}  // namespace
