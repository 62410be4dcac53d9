/*
 * Tests two ways of opening a directory without following any symbolic link:
 * open_directory_without_links and open_by_walk. A value-parameterized fixture runs every case
 * through both, so their results must agree, including the exact error text. SetUp builds a tree
 * of real directories, a regular file, and absolute, relative, upward and dangling links. describe
 * identifies the opened inode by matching its device and inode numbers against known directories.
 */
#include "cli/open_without_links.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness/temp_dir.hpp"

namespace {

using Opener =
    std::function<support::Result<support::UniqueFd, support::OsError>(int, std::string_view)>;

// The inode opened, as "dir <name>" by the marker file inside it, or the error.
std::string describe(const support::Result<support::UniqueFd, support::OsError>& opened,
                     const harness::TempDir& dir) {
    // Errors are compared by message, which carries the errno.
    if (!opened) return opened.error().message();
    struct stat got;
    if (::fstat(opened->get(), &got) != 0) return "fstat failed";
    // Matches on both st_ino and st_dev, since inode numbers alone can repeat across filesystems.
    for (const char* name : {"real", "real/inner", "other"}) {
        struct stat st;
        if (::stat((dir / name).c_str(), &st) == 0 && st.st_ino == got.st_ino &&
            st.st_dev == got.st_dev)
            return std::string("dir ") + name;
    }
    // Fallback for a descriptor that is none of the known directories.
    return S_ISDIR(got.st_mode) ? "some directory" : "something else";
}

class OpenWithoutLinks : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        dir_.make_dir("real/inner");
        dir_.make_dir("other");
        dir_.write_file("file", "x");
        dir_.make_symlink("link", dir_ / "other");
        dir_.make_symlink("relative-link", "real");
        // A link inside real that points back up, so real/up/other would reach other if links were
        // followed.
        dir_.make_symlink("real/up", "..");
        dir_.make_symlink("dangling", dir_ / "missing");
    }

    // The test parameter picks the implementation: true uses open_by_walk and false uses
    // open_directory_without_links.
    support::Result<support::UniqueFd, support::OsError> open(int base, std::string_view path) {
        return GetParam() ? cli::open_by_walk(base, path)
                          : cli::open_directory_without_links(base, path);
    }

    harness::TempDir dir_;
};

TEST_P(OpenWithoutLinks, OpensDirectoriesAndRefusesEveryLink) {
    const std::string eloop = "Too many levels of symbolic links (os error 40)";
    const std::string enotdir = "Not a directory (os error 20)";
    const std::string enoent = "No such file or directory (os error 2)";
    struct Case {
        std::string path;
        std::string expected;
    };
    // A link anywhere in the path fails with ELOOP, whether it comes last, has a trailing slash,
    // sits mid-path or dangles. A regular file in the path gives ENOTDIR and a missing entry gives
    // ENOENT. Doubled and trailing slashes are tolerated.
    const std::vector<Case> cases = {
        {dir_ / "real", "dir real"},
        {dir_ / "real/inner", "dir real/inner"},
        {dir_ / "real//inner/", "dir real/inner"},
        {dir_ / "other", "dir other"},
        {dir_ / "link", eloop},
        {dir_ / "link/", eloop},
        {dir_ / "relative-link/inner", eloop},
        {dir_ / "real/up/other", eloop},
        {dir_ / "dangling", eloop},
        {dir_ / "file", enotdir},
        {dir_ / "file/x", enotdir},
        {dir_ / "missing", enoent},
        {dir_ / "missing/real", enoent},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(open(AT_FDCWD, c.path), dir_), c.expected) << c.path;
}

TEST_P(OpenWithoutLinks, ResolvesRelativePathsFromTheBase) {
    // The base is itself opened link-free, so relative lookups start from a known directory.
    auto base = cli::open_directory_without_links(AT_FDCWD, dir_.path());
    ASSERT_TRUE(base.ok());
    EXPECT_EQ(describe(open(base->get(), "real/inner"), dir_), "dir real/inner");
    EXPECT_EQ(describe(open(base->get(), "link"), dir_),
              "Too many levels of symbolic links (os error 40)");
    // An absolute path does not start at the base.
    EXPECT_EQ(describe(open(base->get(), dir_ / "other"), dir_), "dir other");
}

TEST_P(OpenWithoutLinks, OpensForReadingWhenAsked) {
    const cli::DirectoryAccess read = cli::DirectoryAccess::read;
    // With DirectoryAccess::read the descriptor must be a real open rather than O_PATH, so the
    // test checks the flag and that fchmod succeeds on it.
    auto opened = GetParam() ? cli::open_by_walk(AT_FDCWD, dir_ / "real", read)
                             : cli::open_directory_without_links(AT_FDCWD, dir_ / "real", read);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(describe(opened, dir_), "dir real");
    // A readable descriptor, not O_PATH: fchmod works on it.
    EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_PATH, 0);
    EXPECT_EQ(::fchmod(opened->get(), 0700), 0);
    auto link = GetParam() ? cli::open_by_walk(AT_FDCWD, dir_ / "link", read)
                           : cli::open_directory_without_links(AT_FDCWD, dir_ / "link", read);
    EXPECT_EQ(describe(link, dir_), "Too many levels of symbolic links (os error 40)");
}

INSTANTIATE_TEST_SUITE_P(BothWays, OpenWithoutLinks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             // Names the instances so a failure shows which implementation ran.
                             return param_info.param ? "ByWalk" : "ByOpenat2";
                         });

}  // namespace
