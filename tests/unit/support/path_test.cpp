/*
 * Checks the lexical path helpers in support against tables of inputs and expected outputs, with
 * no file system access. normalize_path sets the normal form that the other helpers are measured
 * against. path_within is checked over every pair of k_sample_paths against reference_within,
 * is_normal_form against normalize_path, and normal_path_within against path_within, so a change
 * to one helper shows up as a disagreement with another. compare_paths, relative_path,
 * paths_equal, join_path, last_component and parent_path are checked by hand-written rows whose
 * edge cases fix the boundaries callers rely on: empty input, the root, "..", and doubled or
 * trailing slashes.
 */
#include "support/path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using support::compare_paths;
using support::is_current_dir;
using support::join_path;
using support::normalize_path;
using support::path_within;
using support::paths_equal;
using support::relative_path;

struct MapCase {
    std::string input;
    std::string expected;
};

// Empty input and "." both give ".". A ".." at the root is dropped because the root is its own
// parent, while a relative ".." with nothing left to cancel is kept, as in "a/../../b" giving
// "../b". Names that only start with dots, such as "..." or "..b", are ordinary names, and
// non-ASCII bytes pass through unchanged.
TEST(NormalizePath, GivesTheLexicalNormalForm) {
    const std::vector<MapCase> cases = {
        {"", "."},
        {".", "."},
        {"./", "."},
        {"./.", "."},
        {"/", "/"},
        {"//", "/"},
        {"/./", "/"},
        {"/..", "/"},
        {"/../..", "/"},
        {"/../a", "/a"},
        {"/a//b/", "/a/b"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/../../..", "/"},
        {"/a/b/../../../c", "/c"},
        {"a", "a"},
        {"./a", "a"},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../a", "../a"},
        {"../../a/..", "../.."},
        {"a/../../b", "../b"},
        {"../a/../..", "../.."},
        {"a/.../b", "a/.../b"},
        {"a/..b/.c", "a/..b/.c"},
        {"/var/lib/opencode-agent/coding/", "/var/lib/opencode-agent/coding"},
        {"/p\xC3\xA9/\xEF\xBF\xBD", "/p\xC3\xA9/\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::normalize_path(c.input), c.expected) << c.input;
}

// Shared by the path_within and paths_equal tables; base is the second argument of the call.
struct PairCase {
    std::string path;
    std::string base;
    bool expected;
};

// Containment is by whole components after both sides are normalized. "/a/bc" is not within "/a/b"
// even though the string starts with it. "/a/../b" becomes "/b" and so leaves "/a". An absolute
// path is never within a relative one, and the reverse holds too.
TEST(PathWithin, ComparesWholeComponents) {
    const std::vector<PairCase> cases = {
        {"/a", "/a", true},
        {"/a/b", "/a", true},
        {"/a/b/c", "/a", true},
        {"/a//b/", "/a/", true},
        {"/a", "/a/b", false},
        {"/a/bc", "/a/b", false},
        {"/a/b-c", "/a/b", false},
        {"/ab", "/a", false},
        {"/a/b/..", "/a", true},
        {"/a/../b", "/a", false},
        {"/a/b/../../a/x", "/a", true},
        {"/x", "/", true},
        {"/", "/", true},
        {"/", "/x", false},
        {"/..", "/", true},
        {"/a", "a", false},
        {"a", "/a", false},
        {"a/b", "a", true},
        {"a", "a/b", false},
        {"/var/lib/opencode-agent/coding/p", "/var/lib/opencode-agent/coding", true},
        {"/var/lib/opencode-agent/coding", "/var/lib/opencode-agent/coding/", true},
        {"/var/lib/opencode-agent/coding-x/p", "/var/lib/opencode-agent/coding", false},
        {"/var/lib/opencode-agent/coding/../p", "/var/lib/opencode-agent/coding", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::path_within(c.path, c.base), c.expected)
            << c.path << " within " << c.base;
}

// The component rule written out plainly, to hold the string-based fast path
// of path_within against.
bool reference_within(const std::string& path, const std::string& base) {
    // Splits p into components: a leading "/" becomes its own "/" element, empty and "." pieces
    // are skipped, and ".." cancels a preceding name. For "a/../..", "a" is pushed, the first ".."
    // pops it and the second is kept, giving {".."}.
    const auto parts = [](const std::string& p) {
        std::vector<std::string> out;
        if (!p.empty() && p[0] == '/') out.push_back("/");
        std::size_t i = 0;
        // The bound is <= so that the text after the last slash is still read; once no slash is
        // left, slash becomes p.size() and i then moves past the end, which stops the loop.
        while (i <= p.size()) {
            std::size_t slash = p.find('/', i);
            if (slash == std::string::npos) slash = p.size();
            const std::string piece = p.substr(i, slash - i);
            i = slash + 1;
            if (piece.empty() || piece == ".") continue;
            // A ".." pops only a real name; it may not pop an earlier "..", which would lose an
            // upward step, or the root.
            if (piece == ".." && !out.empty() && out.back() != ".." && out.back() != "/") {
                out.pop_back();
            } else if (piece != ".." || out.empty() || out.back() != "/") {
                out.push_back(piece);
            }
        }
        // An empty list stands for ".", so "", "." and "a/.." all become the same single
        // component.
        if (out.empty()) out.push_back(".");
        return out;
    };
    const auto p = parts(path);
    const auto b = parts(base);
    // Within means that base's components are a prefix of path's: "/a" gives {"/", "a"} and "/ab"
    // gives {"/", "ab"}, which differ in the second element.
    return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

// 31 paths mixing absolute and relative forms, doubled and trailing slashes, dot components, and
// names that share a prefix such as "a" and "ab" or "a/b" and "a/bc"; the pair tests run all 961
// ordered pairs.
const std::vector<std::string> k_sample_paths = {
    "",     ".",     "./",      "..",           "../..",   "../a", "a",      "a/",  "a/b",
    "a/bc", "a/..",  "a/../..", "ab",           "/",       "//",   "/.",     "/..", "/a",
    "/a/",  "/a//b", "/a/b",    "/a/bc",        "/a/b/..", "/ab",  "/a/./b", "/b",  "/a/b/c",
    "...",  "/...",  "/a/..b",  "/a/b/../../c",
};

TEST(PathWithin, AgreesWithTheComponentRuleOnAllPairs) {
    for (const auto& path : k_sample_paths)
        for (const auto& base : k_sample_paths)
            EXPECT_EQ(support::path_within(path, base), reference_within(path, base))
                << "'" << path << "' within '" << base << "'";
}

// The first check ties is_normal_form to the inputs that normalize_path leaves unchanged; the
// second requires every output of normalize_path to pass it, so normalizing twice changes nothing
// for these samples.
TEST(IsNormalForm, HoldsExactlyForWhatNormalizePathReturns) {
    for (const auto& path : k_sample_paths) {
        EXPECT_EQ(support::is_normal_form(path), support::normalize_path(path) == path)
            << "'" << path << "'";
        EXPECT_TRUE(support::is_normal_form(support::normalize_path(path))) << "'" << path << "'";
    }
}

// normal_path_within is given inputs that are already normalized and must answer as path_within
// does on the raw ones.
TEST(NormalPathWithin, MatchesPathWithinOnNormalForms) {
    for (const auto& path : k_sample_paths)
        for (const auto& base : k_sample_paths)
            EXPECT_EQ(support::normal_path_within(support::normalize_path(path),
                                                  support::normalize_path(base)),
                      support::path_within(path, base))
                << "'" << path << "' within '" << base << "'";
}

struct RelativeCase {
    std::string target;
    std::string base;
    std::string expected;
};

// The result climbs one ".." for each base component past the common prefix, then descends into
// the rest of the target. From "/a/b" to "/x/y" the common part is "/", so two ".." steps are
// followed by "x/y". Equal paths give ".".
TEST(RelativePath, WalksUpFromTheBaseThenDown) {
    const std::vector<RelativeCase> cases = {
        {"/a/b/c", "/a", "b/c"},
        {"/a", "/a/b", ".."},
        {"/x/y", "/a/b", "../../x/y"},
        {"/a", "/a", "."},
        {"/a//b/", "/a/", "b"},
        {"/a/b/../c", "/a/b", "../c"},
        {"/u/proj", "/", "u/proj"},
        {"/", "/u/proj", "../.."},
        {"/srv/data/proj", "/srv/data", "proj"},
        {"/a/bc", "/a/b", "../bc"},
        {"a/b", "a", "b"},
        // No file system access: the paths need not exist.
        {"/no/such/dir/x", "/no/such", "dir/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::relative_path(c.target, c.base), c.expected)
            << "from " << c.base << " to " << c.target;
}

// Only spellings of the current directory count; "" is false here even though normalize_path turns
// it into ".".
TEST(IsCurrentDir, IsTrueForTheDotOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {".", true},   {"./", true}, {"./.", true}, {".//", true}, {"", false},
        {"..", false}, {"/", false}, {"/.", false}, {"a", false},  {"./a", false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(support::is_current_dir(path), expected) << path;
}

// Empty and "." components after a name are ignored, but ".." is not resolved, and a leading "./"
// still makes "./a" differ from "a".
TEST(PathsEqual, ComparesComponents) {
    const std::vector<PairCase> cases = {
        {"/a//b/", "/a/b", true}, {"/a/./b", "/a/b", true}, {"/a/b", "/a/b/c", false},
        {"/a/../b", "/b", false}, {"a/b", "/a/b", false},   {"./a", "a", false},
        {"/", "//", true},        {"a/.", "a", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::paths_equal(c.path, c.base), c.expected) << c.path << " == " << c.base;
}

struct OrderCase {
    std::string lower;
    std::string higher;
};

// Components are compared one at a time, so a path sorts before everything below it. Among
// components, the root comes before ".", "." before "..", and ".." before any name; names compare
// as unsigned bytes. Plain string order would put "/c/a-b" first, because '-' is below '/'.
TEST(ComparePaths, OrdersComponentByComponent) {
    const std::vector<OrderCase> cases = {
        {"/c/a/b", "/c/a-b"},  // not plain string order ('/' > '-')
        {"/c/a", "/c/a/b"},    // a prefix sorts first
        {"/", "/a"},
        {"/z", "a"},      // the root before a name
        {"/a", "./a"},    // the root before "."
        {"./a", "../a"},  // "." before ".."
        {"../a", "a"},    // ".." before a name
        {"..", "a"},
        {"/a/B", "/a/a"},         // bytes
        {"/a/z", "/a/\xC3\xA9"},  // bytes compare unsigned
        {"/x/a", "/x/b/a"},
        {"/var/lib/opencode-agent/coding/a", "/var/lib/opencode-agent/coding/a/b"},
    };
    for (const auto& c : cases) {
        EXPECT_LT(support::compare_paths(c.lower, c.higher), 0) << c.lower << " < " << c.higher;
        EXPECT_GT(support::compare_paths(c.higher, c.lower), 0) << c.higher << " > " << c.lower;
    }
    // Extra separators and "." components that normalize away do not change the order, so each of
    // these pairs compares equal.
    const std::vector<OrderCase> equal = {
        {"/a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"", ""}, {".", "./"}, {"/", "//"}};
    for (const auto& c : equal)
        EXPECT_EQ(support::compare_paths(c.lower, c.higher), 0) << c.lower;
}

// Each path lands just before its own descendants, and the whole subtree of "/c/a" stays together
// ahead of "/c/a-b" and "/c/a.b".
TEST(ComparePaths, SortsExportMountPoints) {
    std::vector<std::string> paths = {"/c/a-b", "/c/b", "/c/a/b", "/c/a", "/c/a.b", "/c/a/b/c"};
    std::sort(paths.begin(), paths.end(),
              [](const auto& a, const auto& b) { return support::compare_paths(a, b) < 0; });
    const std::vector<std::string> expected = {"/c/a",   "/c/a/b", "/c/a/b/c",
                                               "/c/a-b", "/c/a.b", "/c/b"};
    EXPECT_EQ(paths, expected);
}

struct JoinCase {
    std::string base;
    std::string rest;
    std::string expected;
};

// The two parts are joined with exactly one slash. An absolute rest replaces the base, and an
// empty base yields rest unchanged. Nothing is normalized, so "." and an empty rest stay visible
// in the result.
TEST(JoinPath, PutsOneSlashBetween) {
    const std::vector<JoinCase> cases = {
        {"/", "u/proj", "/u/proj"},
        {"/home", "u", "/home/u"},
        {"/home/", "u", "/home/u"},
        {"/var/lib/opencode-vm", "images", "/var/lib/opencode-vm/images"},
        {".", ".local/state", "./.local/state"},
        {"/x", ".", "/x/."},
        {"/x", "", "/x/"},
        {"/x", "/abs", "/abs"},
        {"", "a", "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::join_path(c.base, c.rest), c.expected) << c.base << " + " << c.rest;
}

// Trailing slashes and "." are skipped before the name is taken. The root, the empty path, "." and
// a path ending in ".." have no name, and the name comes back as raw bytes.
TEST(LastComponent, IgnoresTrailingSlashesAndDots) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/a/b", "b"},       {"/a/b/", "b"},          {"/a/b/.", "b"},
        {"b", "b"},          {"/", std::nullopt},     {"", std::nullopt},
        {".", std::nullopt}, {"/a/..", std::nullopt}, {"/a/\xff", "\xff"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(support::last_component(path), expected) << path;
}

// Trailing slashes are ignored. The root and the empty path have no parent, and a single relative
// name has the empty string as its parent rather than ".".
TEST(ParentPath, StepsUpOneComponent) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/a/b", "/a"},     {"/a/b/", "/a"}, {"/a", "/"},  {"/", std::nullopt},
        {"", std::nullopt}, {"a", ""},       {"a/b", "a"}, {"/a//b", "/a"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(support::parent_path(path), expected) << path;
}

}  // namespace
