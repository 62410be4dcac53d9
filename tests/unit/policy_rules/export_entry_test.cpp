// find_export_entry and not_exported_refusal over mount tables written in the
// test: which live export contains a path, and the refusal when none does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/mount_table.hpp"
#include "policy/request_path.hpp"

namespace {

using policy::find_export_entry;
using policy::MountEntry;
using policy::RefusalKind;

// The coding root passed to each lookup. A match must lie strictly below it: "coding-other" shares
// its text but is not below it.
constexpr char k_root[] = "/var/lib/opencode-agent/coding";

// Builds an entry with a fixed device, source and fs type. The default options include "idmapped";
// the rows show that this option, in options or in optional_fields, is what makes an entry count
// as an export.
MountEntry mount(std::string mount_point, std::string root,
                 std::vector<std::string> options = {"rw", "nosuid", "nodev", "idmapped"},
                 std::vector<std::string> optional_fields = {}) {
    MountEntry e;
    e.major_minor = "0:42";
    e.root = std::move(root);
    e.mount_point = std::move(mount_point);
    e.options = std::move(options);
    e.optional_fields = std::move(optional_fields);
    e.fs_type = "ext4";
    e.source = "/dev/vda";
    return e;
}

// Order matters. "stacked" has two entries and the later one wins; "outer" contains "inner";
// "plain" lacks idmapped and never matches. The entry at the coding root itself and those outside
// it are never chosen.
const std::vector<MountEntry> k_table = {
    mount("/", "/", {"rw", "relatime"}),
    mount("/var/lib/opencode-agent/coding", "/coding"),  // at the root itself: no export
    mount("/var/lib/opencode-agent/coding/proj", "/home/u/proj"),
    mount("/var/lib/opencode-agent/coding/stacked", "/home/u/first"),
    mount("/var/lib/opencode-agent/coding/stacked", "/home/u/second"),
    mount("/var/lib/opencode-agent/coding/outer", "/home/u/outer"),
    mount("/var/lib/opencode-agent/coding/outer/inner", "/home/u/inner"),
    mount("/var/lib/opencode-agent/coding/plain", "/home/u/plain", {"rw", "relatime"}),
    mount("/var/lib/opencode-agent/coding/tagged", "/home/u/tagged", {"rw"}, {"idmapped"}),
    mount("/var/lib/opencode-agent/coding/a/b/deep", "/home/u/deep"),
    mount("/var/lib/opencode-agent/coding-other/x", "/home/u/x"),
    mount("/srv/idmapped-elsewhere", "/home/u/elsewhere"),
};

struct EntryCase {
    const char* path;
    // Besides the entry's root, only the refusal message and kind are checked.
    const char* root;  // of the chosen entry; "" when refused
    const char* message;
};

class FindExportEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(FindExportEntry, ChoosesTheDeepestLaterMountOrRefuses) {
    const auto result = find_export_entry(GetParam().path, k_root, k_table);
    // Dereferencing tests for a non-empty root string, which means acceptance is expected.
    if (*GetParam().root) {
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(result->root, GetParam().root);
        return;
    }
    // mount_point is only streamed when the assertion fails, that is, when result unexpectedly
    // holds an entry.
    ASSERT_FALSE(result.ok()) << result->mount_point;
    EXPECT_EQ(result.error().message, GetParam().message);
    EXPECT_EQ(result.error().kind, RefusalKind::not_exported);
}

// Paths are normalized lexically first: "coding//proj/./src/../" becomes coding/proj, and
// "/tmp/../var/…/nothing" is refused under its normalized spelling. Matching is by whole
// components, so "outer/innerx" falls back to outer. "a/b" lies above the deep mount and is
// refused. A trailing slash is dropped from the message. A relative path is refused unchanged. A
// byte that is not valid UTF-8 shows up in the message as the three bytes given.
INSTANTIATE_TEST_SUITE_P(
    Table, FindExportEntry,
    testing::Values(
        EntryCase{"/var/lib/opencode-agent/coding/proj", "/home/u/proj", ""},
        EntryCase{"/var/lib/opencode-agent/coding/proj/src/x.c", "/home/u/proj", ""},
        EntryCase{"/var/lib/opencode-agent/coding//proj/./src/../", "/home/u/proj", ""},
        EntryCase{"/var/lib/opencode-agent/coding/stacked/x", "/home/u/second", ""},
        EntryCase{"/var/lib/opencode-agent/coding/outer/inner/x", "/home/u/inner", ""},
        EntryCase{"/var/lib/opencode-agent/coding/outer/innerx", "/home/u/outer", ""},
        EntryCase{"/var/lib/opencode-agent/coding/tagged", "/home/u/tagged", ""},
        EntryCase{"/var/lib/opencode-agent/coding/a/b/deep/c", "/home/u/deep", ""},
        EntryCase{"/var/lib/opencode-agent/coding", "",
                  "not a live quarro export: /var/lib/opencode-agent/coding"},
        EntryCase{"/var/lib/opencode-agent/coding/", "",
                  "not a live quarro export: /var/lib/opencode-agent/coding"},
        EntryCase{"/tmp/x", "", "not a live quarro export: /tmp/x"},
        EntryCase{"/tmp/../var/lib/opencode-agent/coding/nothing", "",
                  "not a live quarro export: /var/lib/opencode-agent/coding/nothing"},
        EntryCase{"/var/lib/opencode-agent/coding/plain", "",
                  "not a live quarro export: /var/lib/opencode-agent/coding/plain"},
        EntryCase{"/var/lib/opencode-agent/coding/a/b", "",
                  "not a live quarro export: /var/lib/opencode-agent/coding/a/b"},
        // ".." leaves the export lexically before anything else is looked at
        EntryCase{"/var/lib/opencode-agent/coding/proj/../plain", "",
                  "not a live quarro export: /var/lib/opencode-agent/coding/plain"},
        EntryCase{"/var/lib/opencode-agent/coding-other/x", "",
                  "not a live quarro export: /var/lib/opencode-agent/coding-other/x"},
        EntryCase{"/srv/idmapped-elsewhere", "",
                  "not a live quarro export: /srv/idmapped-elsewhere"},
        EntryCase{"relative/path", "", "not a live quarro export: relative/path"},
        EntryCase{"/var/lib/opencode-agent/coding/\xff", "",
                  "not a live quarro export: /var/lib/opencode-agent/coding/\xEF\xBF\xBD"},
        // the worktrees directory itself gets no hint
        EntryCase{"/var/lib/opencode-agent/coding/worktrees", "",
                  "not a live quarro export: /var/lib/opencode-agent/coding/worktrees"}));

// Both spellings are five characters long, so depth cannot decide between them and the later entry
// wins.
TEST(FindExportEntry, EqualLengthsGoToTheLaterEntry) {
    // Two different spellings of one mount point with the same length.
    const std::vector<MountEntry> table = {
        mount("/c/p/", "/first"),
        mount("/c//p", "/second"),
    };
    const auto result = find_export_entry("/c/p/x", "/c", table);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->root, "/second");
}

// not_exported_refusal adds a hint only for paths below coding/worktrees; the rows above show the
// worktrees directory itself also gets none.
TEST(NotExportedRefusal, OutsideTheWorktreesDirectoryThereIsNoHint) {
    const auto refusal =
        policy::not_exported_refusal("/var/lib/opencode-agent/coding/x", k_root, k_table);
    EXPECT_EQ(refusal.message, "not a live quarro export: /var/lib/opencode-agent/coding/x");
    EXPECT_EQ(refusal.kind, RefusalKind::not_exported);
}

// A path below worktrees that is not an existing worktree gets the generic hint appended to the
// usual message.
TEST(NotExportedRefusal, AMissingWorktreeGetsTheGenericHint) {
    const auto refusal = policy::not_exported_refusal(
        "/var/lib/opencode-agent/coding/worktrees/none-such-for-tests", k_root, k_table);
    EXPECT_EQ(refusal.message,
              "not a live quarro export: /var/lib/opencode-agent/coding/worktrees/"
              "none-such-for-tests \xE2\x80\x94 this is a git worktree, not an export; pass the "
              "exported main checkout as `repo` and the worktree's branch name as `branch`");
}

}  // namespace
