/*
 * Tests reading, writing and removing the file that holds the last id under the state directory.
 * Reading trims surrounding whitespace and yields `nullopt` for a missing file or an id with
 * characters outside letters, digits and inner hyphens. Writing creates the state directory if
 * needed, replaces the file with the id plus a newline, and removes the file when given `nullopt`.
 * Failures carry the operation and path in the message and the OS error in `text()`.
 */
#include "vm/last_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vm_test_support.hpp"

namespace {

TEST(LastId, ReadTable) {
    harness::TempDir dir;
    const auto settings = vm_test::settings_in(dir.path());
    EXPECT_EQ(vm::read_last_id(settings), std::nullopt) << "no file";
    // The directory is made here only so the table's files can be written into it; `read_last_id`
    // alone reports `nullopt` when it is missing.
    ASSERT_EQ(::mkdir(settings.state_dir.c_str(), 0755), 0);
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  abc-1  \n", "abc-1"},  {"abc-1", "abc-1"},     {"\tABC\r\n", "ABC"},
        {"a-b_c\n", std::nullopt}, {"\n", std::nullopt},   {"", std::nullopt},
        {"a b\n", std::nullopt},   {"-a\n", std::nullopt}, {"a\xff\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        vm_test::write_text(vm::last_id_path(settings), text);
        EXPECT_EQ(vm::read_last_id(settings), expected) << text;
    }
}

TEST(LastId, WriteAndRemove) {
    harness::TempDir dir;
    const auto settings = vm_test::settings_in(dir.path());
    const std::string path = settings.state_dir + "/last-id";

    // No directory is made first, so this also checks that writing creates the state directory.
    ASSERT_TRUE(vm::write_last_id(settings, std::string("abc-1")).ok());
    EXPECT_EQ(vm_test::read_text(path), "abc-1\n");
    EXPECT_EQ(vm::read_last_id(settings), "abc-1");
    ASSERT_TRUE(vm::write_last_id(settings, std::string("b")).ok());
    EXPECT_EQ(vm_test::read_text(path), "b\n") << "replaced, not appended";

    ASSERT_TRUE(vm::write_last_id(settings, std::nullopt).ok());
    // `mode_of` yields 0 here because the file no longer exists.
    EXPECT_EQ(vm_test::mode_of(path), 0u);
    EXPECT_TRUE(vm::write_last_id(settings, std::nullopt).ok()) << "a missing file is no error";

    // A directory standing where the file should be makes both removal and writing fail with "Is a
    // directory".
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    const auto removed = vm::write_last_id(settings, std::nullopt);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().text(), "remove " + path + ": Is a directory (os error 21)");
    const auto written = vm::write_last_id(settings, std::string("a"));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "write " + path);
    EXPECT_EQ(written.error().text(), "write " + path + ": Is a directory (os error 21)");
}

TEST(LastId, StateDirectoryThatCannotBeCreated) {
    harness::TempDir dir;
    auto settings = vm_test::settings_in(dir.path());
    vm_test::write_text(dir / "file", "");
    // The parent of the state directory is a regular file, so creating it fails with "Not a
    // directory".
    settings.state_dir = dir / "file/state";
    const auto written = vm::write_last_id(settings, std::string("a"));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "create " + settings.state_dir);
    EXPECT_EQ(written.error().text(),
              "create " + settings.state_dir + ": Not a directory (os error 20)");
}

}  // namespace
