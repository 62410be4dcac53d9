/*
 * Tests support's file helpers on a temporary directory. replace_file and replace_file_at must
 * write a file whole, replace an old one and leave nothing else beside it, and failures must name
 * the stage that failed. read_up_to must stop one byte past its limit. names_in lists a directory
 * so tests can check that no temporary file is left over.
 */
#include "support/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/temp_dir.hpp"

namespace {

// Returns entry names without "." and "..", in readdir order. A directory that cannot be opened
// gives an empty list.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) return names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    return names;
}

TEST(ReplaceFile, WritesANewFileOrReplacesTheOldOneWhole) {
    harness::TempDir dir;
    ASSERT_TRUE(support::replace_file(dir.path(), "record", "first\n", 0644).ok());
    // The second write uses mode 0600. The stat below shows the replacement takes the new mode
    // rather than keeping 0644.
    ASSERT_TRUE(support::replace_file(dir.path(), "record", "second\n", 0600).ok());
    EXPECT_EQ(*support::read_file(dir / "record"), "second\n");
    struct stat st;
    ASSERT_EQ(::stat((dir / "record").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the new file's mode
    // Only "record" remains, so no temporary file is left behind.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record"});
}

TEST(ReplaceFile, ActsRelativeToTheDirectoryDescriptor) {
    harness::TempDir dir;
    dir.make_dir("d");
    // An O_PATH directory descriptor is enough for replace_file_at.
    const support::UniqueFd fd(::open((dir / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The directory's path now names another directory; the descriptor does not.
    ASSERT_EQ(::rename((dir / "d").c_str(), (dir / "moved").c_str()), 0);
    dir.make_dir("d");
    ASSERT_TRUE(support::replace_file_at(fd.get(), "x", "data", 0600).ok());
    // The file lands in the directory the descriptor was opened on, now called moved, and the new
    // d stays empty.
    EXPECT_EQ(*support::read_file(dir / "moved/x"), "data");
    EXPECT_TRUE(names_in(dir / "d").empty());
}

TEST(ReplaceFile, NamesTheStageThatFailed) {
    harness::TempDir dir;
    // The target directory does not exist, so the very first stage, creating the temporary, fails
    // with ENOENT.
    const auto missing = support::replace_file(dir / "missing", "x", "data", 0600);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().stage, support::AtomicStage::create_temporary);
    EXPECT_EQ(missing.error().os.code, ENOENT);
    dir.make_dir("target/inner");
    // The temporary can be created, but renaming it over a non-empty directory fails. Only
    // "target" remains afterward, so the temporary is not left behind.
    const auto onto_directory = support::replace_file(dir.path(), "target", "data", 0600);
    ASSERT_FALSE(onto_directory.ok());
    EXPECT_EQ(onto_directory.error().stage, support::AtomicStage::rename);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

}  // namespace

// One byte past the limit says "larger", whatever the size: an endless
// source stops there, a short one is read whole.
TEST(ReadUpTo, StopsOneBytePastTheLimit) {
    const support::UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(zero);
    // /dev/zero never ends, so reading stops at limit + 1, here 200001 bytes.
    const auto endless = support::read_up_to(zero.get(), 200000);
    ASSERT_TRUE(endless.ok());
    EXPECT_EQ(endless->size(), 200001u);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const support::UniqueFd read_end(ends[0]);
    {
        const support::UniqueFd write_end(ends[1]);
        ASSERT_TRUE(support::write_all(write_end.get(), "0123456789").ok());
    }
    // 10 bytes with a limit of 4 give 5 bytes, "01234". The other 5 stay in the pipe for the next
    // call, which is under its limit and so reads to end of file.
    const auto longer = support::read_up_to(read_end.get(), 4);
    ASSERT_TRUE(longer.ok());
    EXPECT_EQ(*longer, "01234");
    const auto rest = support::read_up_to(read_end.get(), 100);
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, "56789");
}
