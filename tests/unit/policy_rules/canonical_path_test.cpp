/*
 * Tests canonicalize_lenient on a scratch tree of directories, a file and symlinks. The part of a
 * path that exists is resolved through links, and the missing rest is normalized and appended.
 * Failures are returned as OS error messages with their errno numbers.
 */
#include "policy/canonical_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "repo_fixture.hpp"
#include "temp_root_fixture.hpp"

namespace {

using policy::canonicalize_lenient;
using namespace policy_rules_test;

class CanonicalizeLenient : public TempRootTest {
protected:
    // The tree holds an absolute link to real, a relative link (resolved from root_, where it
    // lies) to real/sub, a dangling link and a link to itself.
    void SetUp() override {
        ASSERT_TRUE(make_directories(root_ + "/real/sub").ok());
        ASSERT_TRUE(write_file(root_ + "/real/file", "x").ok());
        ASSERT_TRUE(make_symlink(root_ + "/real", root_ + "/link").ok());
        ASSERT_TRUE(make_symlink("real/sub", root_ + "/relative-link").ok());
        ASSERT_TRUE(make_symlink(root_ + "/nowhere/x", root_ + "/dangling").ok());
        ASSERT_TRUE(make_symlink("loop", root_ + "/loop").ok());
    }
};

struct LenientCase {
    const char* path;      // below the test directory
    // Both fields are appended to root_; the '!' form tells the test to expect a failure instead.
    const char* expected;  // below the test directory; or, starting with '!', the error text
};

class CanonicalizeLenientTable : public CanonicalizeLenient,
                                 public testing::WithParamInterface<LenientCase> {};

TEST_P(CanonicalizeLenientTable, ResolvesWhatExistsAndAppendsTheRest) {
    const auto result = canonicalize_lenient(root_ + GetParam().path);
    const std::string expected = GetParam().expected;
    // No row in the table has an empty expected, so front() is safe to call here.
    if (expected.front() == '!') {
        ASSERT_FALSE(result.ok()) << *result;
        EXPECT_EQ(result.error().message(), expected.substr(1));
        return;
    }
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(*result, root_ + expected);
}

// Trace: "/link/./new//x/" resolves link to real, drops "." and the empty and trailing parts, and
// appends new/x. In "/missing/../real", ".." cancels "missing" before resolution, so the missing
// directory never causes an error. "/real/file/x" stops at a regular file and returns ENOTDIR
// instead of appending x.
INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalizeLenientTable,
    testing::Values(
        LenientCase{"/real", "/real"}, LenientCase{"/real/sub/", "/real/sub"},
        LenientCase{"/link/sub", "/real/sub"}, LenientCase{"/relative-link", "/real/sub"},
        LenientCase{"/real/new/deeper", "/real/new/deeper"}, LenientCase{"/link/new", "/real/new"},
        LenientCase{"/link/./new//x/", "/real/new/x"},
        // lexical ".." of the missing part is applied before anything is resolved
        LenientCase{"/real/new/../sub", "/real/sub"}, LenientCase{"/missing/../real", "/real"},
        // a link whose target is missing cannot be resolved
        LenientCase{"/dangling", "!No such file or directory (os error 2)"},
        LenientCase{"/dangling/more", "!No such file or directory (os error 2)"},
        // failures other than "not found" are returned as they are
        LenientCase{"/real/file/x", "!Not a directory (os error 20)"},
        LenientCase{"/loop", "!Too many levels of symbolic links (os error 40)"}));

TEST(CanonicalizeLenientRelative, ARelativePathWithoutExistingAncestorFails) {
    // The path is resolved against the working directory. A first component that does not exist
    // gives ENOENT here, not an appended path.
    const auto result = canonicalize_lenient("no-such-dir-for-quarro-tests/x");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
}

TEST(CanonicalizeLenientRelative, ANulByteIsRefusedNotCutShort) {
    // The explicit length of 7 keeps the NUL inside the string. The test expects EINVAL rather
    // than a quiet resolution of "/tmp".
    const auto result = canonicalize_lenient(std::string("/tmp\0/x", 7));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Invalid argument (os error 22)");
}

}  // namespace
