/*
 * Tests how mount-table entries become the list of live exports and how each export's host
 * directory is found. Entries come from host_mount and export_mount, which differ only in options
 * and peer group, so each case varies just the device, root and mount point. HostTree backs the
 * resolution tests with a real temporary tree of directories, a file and symlinks, because
 * resolution looks at the disk. Each resolution case appends the exported entry after the host
 * entries. The random test checks resolve_host_source and resolve_host_sources against
 * best_single_mount, which restates the choice rule mount by mount.
 */
#include "policy/exports.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "harness/temp_dir.hpp"
#include "support/path.hpp"

namespace policy {

// Lets gtest print a LiveExport in failure messages, with (none) standing for a missing host
// source.
void PrintTo(const LiveExport& e, std::ostream* os) {
    *os << "{" << e.mount_point << " -> " << e.host_source.value_or("(none)") << "}";
}

}  // namespace policy

namespace {

using harness::TempDir;
using policy::list_live_exports;
using policy::LiveExport;
using policy::MountEntry;
using policy::OwnerCheck;
using policy::resolve_host_source;

// Coding root for the table-only tests, which never read the disk; HostTree tests use the coding
// directory inside their temporary tree instead.
constexpr char k_coding[] = "/var/lib/opencode-agent/coding";

// A plain mount (a host file system or a bind mount of part of one).
MountEntry host_mount(std::string major_minor, std::string root, std::string mount_point) {
    // Without idmapped among its options this entry is never listed as an export, and it may serve
    // as the host's view of its device.
    return {std::move(major_minor),
            std::move(root),
            std::move(mount_point),
            {"rw", "relatime"},
            {"shared:1"},
            "ext4",
            "/dev/sda1"};
}

// An idmapped bind mount as quarro makes it.
MountEntry export_mount(std::string major_minor, std::string root, std::string mount_point) {
    // The idmapped option is what makes list_live_exports list this entry; the cases below also
    // expect such an entry never to serve as a host view.
    return {std::move(major_minor),
            std::move(root),
            std::move(mount_point),
            {"rw", "nosuid", "nodev", "relatime", "idmapped"},
            {"shared:9"},
            "ext4",
            "/dev/sda1"};
}

// Joins with exactly one slash and does no normalising, so below("p//q/") keeps the doubled and
// trailing slashes that the spelling cases need.
std::string below(std::string_view name) {
    return std::string(k_coding) + "/" + std::string(name);
}

struct ListCase {
    const char* label;
    std::vector<MountEntry> entries;
    std::vector<std::string> expected;  // mount points; no host source exists here
};

TEST(ListLiveExports, SelectsSortsAndDeduplicates) {
    // Device 0:99 has no mount outside the coding root: no host source.
    const auto x = [](std::string mount_point) { return export_mount("0:99", "/p", mount_point); };
    // idmapped appears only among the optional fields, and this entry is still expected in the
    // list.
    MountEntry optional_only = host_mount("0:99", "/p", below("opt"));
    optional_only.optional_fields = {"shared:3", "idmapped"};
    // Each option only resembles idmapped (a value, a negation, other case, a leading space); none
    // matches exactly, so the entry is left out.
    MountEntry near_miss = host_mount("0:99", "/p", below("near"));
    near_miss.options = {"rw", "idmapped=1", "noidmapped", "IDMAPPED", " idmapped"};

    // Worked order for the component case: a, a/b, a-b, a.b, b, because a/b extends the component
    // a, although '-' and '.' sort before '/' in plain byte order. In the spelling case p//, p and
    // ./p name the same path component-wise, so only the first of them in the table, p//,
    // survives.
    const std::vector<ListCase> cases = {
        {"empty table", {}, {}},
        {"no idmapped mounts",
         {host_mount("0:99", "/", "/"), host_mount("0:99", "/p", below("a"))},
         {}},
        {"coding root itself skipped",
         {x(k_coding), x(std::string(k_coding) + "/"), x(std::string(k_coding) + "/./")},
         {}},
        {"outside the coding root ignored",
         {x("/var/lib/opencode-agent/coding-x/p"), x("/mnt/p"), x("/var/lib/opencode-agent"),
          x("coding/p")},
         {}},
        {"one export", {x(below("proj"))}, {below("proj")}},
        {"two levels deep", {x(below("team/proj"))}, {below("team/proj")}},
        {"idmapped only in optional fields", {optional_only}, {below("opt")}},
        {"idmapped must be the exact option", {near_miss}, {}},
        {"component order, not string order",
         {x(below("b")), x(below("a-b")), x(below("a/b")), x(below("a")), x(below("a.b"))},
         {below("a"), below("a/b"), below("a-b"), below("a.b"), below("b")}},
        {"mount point kept as written", {x(below("p//q/"))}, {below("p//q/")}},
        {"stacked mounts listed once",
         {x(below("p")), x(below("q")), x(below("p"))},
         {below("p"), below("q")}},
        {"stacked mounts equal component-wise, first kept",
         {x(below("p//")), x(below("p")), x(below("./p"))},
         {below("p//")}},
        {"non-idmapped mounts mixed in",
         {host_mount("0:99", "/", below(".bridges")), x(below("z")), host_mount("0:1", "/", "/")},
         {below("z")}},
    };
    // Every expected export has no host source, since device 0:99 never has a mount outside the
    // coding root.
    for (const auto& c : cases) {
        std::vector<LiveExport> expected;
        for (const auto& mount_point : c.expected)
            expected.push_back({mount_point, std::nullopt});
        EXPECT_EQ(list_live_exports(c.entries, k_coding), expected) << c.label;
    }
}

TEST(ListLiveExports, ManyStackedMountsKeepTableOrder) {
    // Enough elements that an unstable sort would reorder equal mount points.
    std::vector<MountEntry> entries;
    std::vector<LiveExport> expected;
    // Three rounds of 40 entries, with i running from 39 down to 0 so the table starts out of
    // order; round r adds r trailing slashes, so each of the 40 mount points appears three times
    // under different spellings.
    for (int round = 0; round < 3; ++round) {
        for (int i = 39; i >= 0; --i) {
            // Spellings differ per round but name the same mount point.
            const std::string name = "p" + std::to_string(i) + std::string(round, '/');
            entries.push_back(export_mount("0:99", "/p", below(name)));
            // Only round 0 is expected, because among equal mount points the first entry in the
            // table wins.
            if (round == 0) expected.push_back({below(name), std::nullopt});
        }
    }
    // The expected order is computed with support::compare_paths rather than written out, so p10
    // against p2 lands wherever that comparison puts it.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return support::compare_paths(a.mount_point, b.mount_point) < 0;
    });
    EXPECT_EQ(list_live_exports(entries, k_coding), expected);
}

// A small host file system laid out under a private directory; its mount
// entries are synthetic, its directories and links real.
class HostTree : public ::testing::Test {
protected:
    // Layout for the cases: home/u/file is a regular file, link-in points inside home and link-out
    // outside it, homelink reaches home through a link, rootfs and data hold the nested-root case,
    // m1 and m2 the equal-root case, and coding/other a host mount below the coding root.
    HostTree() {
        dir.make_dir("coding/proj");
        dir.make_dir("home/u/proj");
        dir.make_dir("home/u/theirs");
        dir.write_file("home/u/file", "not a directory");
        dir.make_symlink("home/u/link-in", dir.at("home/u/proj"));
        dir.make_dir("outside/proj");
        dir.make_symlink("home/u/link-out", dir.at("outside/proj"));
        dir.make_symlink("homelink", dir.at("home"));
        dir.make_dir("rootfs/srv/data/proj");
        dir.make_dir("data/proj");
        dir.make_dir("m1/x");
        dir.make_dir("m2/x");
        dir.make_dir("coding/other/u/proj");
        dir.make_dir("u/proj");
    }

    std::string coding() const { return dir.at("coding"); }
    // Absolute path of a place in the tree; expected results are stored relative and passed
    // through this before comparing.
    std::string at(std::string_view relative) const { return dir.at(relative); }

    TempDir dir;
};

struct ResolveCase {
    const char* label;
    std::vector<MountEntry> hosts;
    MountEntry exported;
    std::optional<std::string> expected;  // relative to the tree
};

TEST_F(HostTree, ResolveHostSourceFindsTheHostDirectory) {
    // Every export here is mounted at coding/proj; only the device and root vary.
    const auto exported = [this](std::string major_minor, std::string root) {
        return export_mount(std::move(major_minor), std::move(root), at("coding/proj"));
    };
    // rootfs and data share device 8:2, with data's root /srv/data lying inside rootfs's root /;
    // m1 and m2 share device 8:3 with equal roots.
    const auto rootfs = host_mount("8:2", "/", at("rootfs"));
    const auto data = host_mount("8:2", "/srv/data", at("data"));
    const auto m1 = host_mount("8:3", "/", at("m1"));
    const auto m2 = host_mount("8:3", "/", at("m2"));

    // Worked trace for the nested roots: export root /srv/data/proj is shown by rootfs at
    // rootfs/srv/data/proj and by data at data/proj, and the longer root /srv/data wins. Export
    // root /srv/dat is not below /srv/data component-wise, so only rootfs applies, and
    // rootfs/srv/dat does not exist, giving nullopt.
    const std::vector<ResolveCase> cases = {
        {"through the home mount",
         {host_mount("8:1", "/", at("home"))},
         exported("8:1", "/u/proj"),
         "home/u/proj"},
        {"exported root equal to the mount's root",
         {host_mount("8:1", "/u/proj", at("data"))},
         exported("8:1", "/u/proj"),
         "data"},
        {"other device only",
         {host_mount("8:1", "/", at("home"))},
         exported("8:9", "/u/proj"),
         std::nullopt},
        {"host directory removed",
         {host_mount("8:1", "/", at("home"))},
         exported("8:1", "/u/gone"),
         std::nullopt},
        {"root outside the mount's root",
         {host_mount("8:1", "/u/theirs", at("home"))},
         exported("8:1", "/u/proj"),
         std::nullopt},
        {"longest root wins", {rootfs, data}, exported("8:2", "/srv/data/proj"), "data/proj"},
        {"longest root wins, either order",
         {data, rootfs},
         exported("8:2", "/srv/data/proj"),
         "data/proj"},
        {"shorter root when the longer does not contain it",
         {rootfs, data},
         exported("8:2", "/srv/dat"),
         std::nullopt},
        {"equal roots: greatest mount point", {m1, m2}, exported("8:3", "/x"), "m2/x"},
        {"equal roots: greatest mount point, either order",
         {m2, m1},
         exported("8:3", "/x"),
         "m2/x"},
        {"mounts below the coding root never count",
         {host_mount("8:4", "/", at("coding/other"))},
         exported("8:4", "/u/proj"),
         std::nullopt},
        {"candidate below the coding root refused",
         {host_mount("8:5", "/", dir.path())},
         exported("8:5", "/coding/proj"),
         std::nullopt},
        {"not a directory",
         {host_mount("8:1", "/", at("home"))},
         exported("8:1", "/u/file"),
         std::nullopt},
        {"link inside the mount resolved",
         {host_mount("8:1", "/", at("home"))},
         exported("8:1", "/u/link-in"),
         "home/u/proj"},
        {"link leading out of the mount refused",
         {host_mount("8:1", "/", at("home"))},
         exported("8:1", "/u/link-out"),
         std::nullopt},
        {"link out refused even when the target is another mount",
         {host_mount("8:1", "/", at("home")), host_mount("8:1", "/", at("outside"))},
         exported("8:1", "/u/link-out"),
         std::nullopt},
        {"mount point reached through a link",
         {host_mount("8:6", "/", at("homelink"))},
         exported("8:6", "/u/proj"),
         "home/u/proj"},
        {"mount point that cannot be resolved",
         {host_mount("8:7", "/", at("missing/.."))},
         exported("8:7", "/u/proj"),
         std::nullopt},
        {"an idmapped mount is never the host's view",
         {export_mount("8:1", "/", at("home"))},
         exported("8:1", "/u/proj"),
         std::nullopt},
        {"escaped NUL never cut short",
         {host_mount("8:1", "/", at("home"))},
         exported("8:1", std::string("/u/proj\0/x", 10)),
         std::nullopt},
    };
    // The export is appended after the host mounts, as it would stand in a real table; with
    // OwnerCheck::none these cases expect the owner argument 0 to play no part.
    for (const auto& c : cases) {
        std::vector<MountEntry> entries = c.hosts;
        entries.push_back(c.exported);
        const auto expected =
            c.expected ? std::optional<std::string>(at(*c.expected)) : std::nullopt;
        EXPECT_EQ(resolve_host_source(c.exported, entries, coding(), OwnerCheck::none, 0), expected)
            << c.label;
    }
}

TEST_F(HostTree, ResolveHostSourceChecksTheOwner) {
    // Skipped unless running as root, since giving a directory to another uid with chown needs it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    // An arbitrary uid different from the running one, which is root here.
    constexpr uid_t k_other = 4242;
    // Only home/u/theirs changes owner; every other directory stays owned by the running uid that
    // created it.
    ASSERT_EQ(::chown(at("home/u/theirs").c_str(), k_other, k_other), 0);
    const uid_t me = ::geteuid();
    const std::vector<MountEntry> hosts = {host_mount("8:1", "/", at("home"))};
    struct Case {
        const char* label;
        std::string root;
        OwnerCheck check;
        uid_t owner;
        std::optional<std::string> expected;
    };
    // With OwnerCheck::required the resolved directory must belong to the given uid; in the last
    // case link-in resolves to home/u/proj, which k_other does not own, so nothing is returned.
    const std::vector<Case> cases = {
        {"own directory, owner required", "/u/proj", OwnerCheck::required, me, "home/u/proj"},
        {"own directory, other owner required", "/u/proj", OwnerCheck::required, k_other,
         std::nullopt},
        {"their directory, owner not checked", "/u/theirs", OwnerCheck::none, me, "home/u/theirs"},
        {"their directory, I am required", "/u/theirs", OwnerCheck::required, me, std::nullopt},
        {"their directory, they are required", "/u/theirs", OwnerCheck::required, k_other,
         "home/u/theirs"},
        {"owner of the link target counts", "/u/link-in", OwnerCheck::required, k_other,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const MountEntry exported = export_mount("8:1", c.root, at("coding/proj"));
        std::vector<MountEntry> entries = hosts;
        entries.push_back(exported);
        const auto expected =
            c.expected ? std::optional<std::string>(at(*c.expected)) : std::nullopt;
        EXPECT_EQ(resolve_host_source(exported, entries, coding(), c.check, c.owner), expected)
            << c.label;
    }
}

TEST_F(HostTree, ListLiveExportsResolvesHostSources) {
    // Exported, then removed on the host.
    std::filesystem::remove(dir.make_dir("home/u/gone"));
    const std::vector<MountEntry> entries = {
        host_mount("8:1", "/", at("home")),
        export_mount("8:1", "/u/proj", at("coding/proj")),
        export_mount("8:1", "/u/gone", at("coding/gone")),
        export_mount("8:1", "/u/theirs", at("coding/team/theirs")),
        // An idmapped mount is an export, never a way to one.
        export_mount("8:2", "/", at("coding/other")),
        export_mount("8:2", "/u/proj", at("coding/via-other")),
    };
    // Sorted by mount point. gone has no directory left, and other and via-other lie on device
    // 8:2, whose only mount is idmapped and so gives no host view.
    const std::vector<LiveExport> expected = {
        {at("coding/gone"), std::nullopt},      {at("coding/other"), std::nullopt},
        {at("coding/proj"), at("home/u/proj")}, {at("coding/team/theirs"), at("home/u/theirs")},
        {at("coding/via-other"), std::nullopt},
    };
    EXPECT_EQ(list_live_exports(entries, coding()), expected);
    // Extra slashes on the coding root must not change which mounts count as below it.
    EXPECT_EQ(list_live_exports(entries, coding() + "//"), expected);
}

TEST_F(HostTree, StackedMountsKeepTheFirstInTheTable) {
    // The two entries share a mount point component-wise, coding/proj and coding//proj/; only one
    // is listed, and it is whichever comes first in the table, even when that one cannot be
    // resolved.
    const MountEntry resolvable = export_mount("8:1", "/u/proj", at("coding/proj"));
    const MountEntry unresolvable = export_mount("8:9", "/u/proj", at("coding//proj/"));
    const MountEntry home = host_mount("8:1", "/", at("home"));
    EXPECT_EQ(list_live_exports({home, resolvable, unresolvable}, coding()),
              (std::vector<LiveExport>{{at("coding/proj"), at("home/u/proj")}}));
    EXPECT_EQ(list_live_exports({home, unresolvable, resolvable}, coding()),
              (std::vector<LiveExport>{{at("coding//proj/"), std::nullopt}}));
}

TEST_F(HostTree, ManyMountsOfTheDeviceTheFirstThatShowsItInWinningOrder) {
    // Binds of the home file system where the exported directory shows (m0,
    // m2), where it does not (m1: removed there, m3: a file) and one below the
    // coding root; the best ones are tested first and passed over when they
    // do not show it.
    dir.make_dir("m0/u/proj");
    dir.make_dir("m1/u");
    dir.make_dir("m2/u/proj");
    dir.make_dir("m3/u");
    dir.write_file("m3/u/proj", "not a directory");
    // Every bind is on device 8:1, the export's device.
    const auto bind = [this](std::string root, std::string_view mount_point) {
        return host_mount("8:1", std::move(root), at(mount_point));
    };
    const MountEntry exported = export_mount("8:1", "/u/proj", at("coding/proj"));
    struct Case {
        const char* label;
        std::vector<MountEntry> hosts;
        std::optional<std::string> expected;
    };
    // Trace of the second case: /u/proj at m3/u/proj has the longest root but shows a file, and /u
    // at m1/u would show m1/u/proj, which was never created, so root / at m0 gives m0/u/proj. In
    // the fourth case /u at m0 would show m0/proj, absent, before / at m0 shows m0/u/proj. Roots
    // compare by length as written, so /u/ beats /u.
    const std::vector<Case> cases = {
        {"greatest mount point that shows it",
         {bind("/", "m0"), bind("/", "m1"), bind("/", "m2"), bind("/", "m3")},
         "m2/u/proj"},
        {"longer root first, passed over when it does not show it",
         {bind("/", "m0"), bind("/u", "m1/u"), bind("/u/proj", "m3/u/proj")},
         "m0/u/proj"},
        {"the longer root as written wins over the same root",
         {bind("/u/", "m0/u"), bind("/u", "m2/u")},
         "m0/u/proj"},
        {"stacked on one mount point: the longer root first, then the other",
         {bind("/", "m0"), bind("/u", "m0")},
         "m0/u/proj"},
        {"equal mount points: the first in the table",
         {bind("/", "m0//"), bind("/", "m0"), bind("/", "m1")},
         "m0/u/proj"},
        {"below the coding root never counts",
         {bind("/", "m0"), bind("/u/proj", "coding/proj")},
         "m0/u/proj"},
    };
    for (const auto& c : cases) {
        std::vector<MountEntry> entries = c.hosts;
        entries.push_back(exported);
        const auto expected =
            c.expected ? std::optional<std::string>(at(*c.expected)) : std::nullopt;
        EXPECT_EQ(resolve_host_source(exported, entries, coding(), OwnerCheck::none, 0), expected)
            << c.label;
    }
}

// The host source by the rule itself: every mount that shows the directory on
// its own, the longest root as written, then the greatest mount point, then
// the first in the table.
std::optional<std::string> best_single_mount(const MountEntry& exported,
                                             const std::vector<MountEntry>& entries,
                                             const std::string& coding) {
    // best holds the winning mount's answer and winner the entry it came from; a null winner lets
    // the first mount that shows the directory win outright.
    std::optional<std::string> best;
    const MountEntry* winner = nullptr;
    for (const MountEntry& e : entries) {
        // A two-entry table holding just e and the export judges e on its own, so an idmapped e or
        // one below the coding root yields nothing.
        auto shown = resolve_host_source(exported, {e, exported}, coding, OwnerCheck::none, 0);
        if (!shown) continue;
        // The longer root string wins, so /u// (4 characters) beats /u/ (3); equal lengths fall to
        // the greater mount point by compare_paths; order 0 keeps the earlier winner, which makes
        // the first in the table win.
        const int order = winner == nullptr ? 1
                          : e.root.size() != winner->root.size()
                              ? (e.root.size() > winner->root.size() ? 1 : -1)
                              : support::compare_paths(e.mount_point, winner->mount_point);
        if (order > 0) {
            best = std::move(shown);
            winner = &e;
        }
    }
    return best;
}

TEST_F(HostTree, RandomTablesChooseAsTheRule) {
    // Tree for the random tables: m0 shows both u/proj and proj, m1 only u/theirs, m2 both
    // directories under u, m3 only proj, m4/u/proj is a file and m5 is a link to m2.
    dir.make_dir("m0/u/proj");
    dir.make_dir("m0/proj");
    dir.make_dir("m1/u/theirs");
    dir.make_dir("m2/u/proj");
    dir.make_dir("m2/u/theirs");
    dir.make_dir("m3/proj");
    dir.make_dir("m4/u");
    dir.write_file("m4/u/proj", "not a directory");
    dir.make_symlink("m5", dir.at("m2"));
    // Roots mix spellings of one directory (/u, /u/, /u//), one that goes through a missing x and
    // back with .., and /v, which none of the export roots lies under.
    const std::vector<std::string> roots = {"/", "/u", "/u/", "/u//", "/u/proj", "/u/x/..", "/v"};
    const std::vector<std::string> points = {"m0", "m0/", "m1",          "m2",   "m3",
                                             "m4", "m5",  "coding/proj", "m0/u", "m2/u"};
    // For every root, each point on devices 8:1 and 8:2 plus one idmapped mount at m2: 7 × (10 × 2
    // + 1) = 147 entries.
    std::vector<MountEntry> pool;
    for (const std::string& root : roots) {
        for (const std::string& point : points) {
            pool.push_back(host_mount("8:1", root, at(point)));
            pool.push_back(host_mount("8:2", root, at(point)));
        }
        pool.push_back(export_mount("8:1", root, at("m2")));
    }
    std::vector<MountEntry> exported;
    // Four exports on device 8:1, all mounted at coding/proj.
    for (const char* root : {"/u/proj", "/u/theirs", "/u", "/proj"})
        exported.push_back(export_mount("8:1", root, at("coding/proj")));
    // A fixed seed makes every run draw the same 300 tables, so a failing round can be reproduced.
    std::mt19937 random(17);
    for (int round = 0; round < 300; ++round) {
        std::vector<MountEntry> entries;
        // Tables of 1 to 14 entries are drawn with replacement, so duplicate and stacked mounts
        // occur.
        const std::size_t size = 1 + random() % 14;
        for (std::size_t i = 0; i < size; ++i)
            entries.push_back(pool[random() % pool.size()]);
        // resolve_host_sources takes the exports by pointer, and its answers are expected in the
        // same order.
        std::vector<const MountEntry*> all;
        for (const MountEntry& e : exported)
            all.push_back(&e);
        const auto together =
            policy::resolve_host_sources(all, entries, coding(), OwnerCheck::none, 0);
        for (std::size_t i = 0; i < exported.size(); ++i) {
            // Both the single and the batch resolver must agree with the rule as best_single_mount
            // restates it.
            const auto expected = best_single_mount(exported[i], entries, coding());
            EXPECT_EQ(resolve_host_source(exported[i], entries, coding(), OwnerCheck::none, 0),
                      expected)
                << "round " << round << ", export " << i;
            EXPECT_EQ(together[i], expected) << "round " << round << ", export " << i;
        }
    }
}

}  // namespace

TEST_F(HostTree, MovedExportsAreTheHumansDirectoriesShownAsTheAgents) {
    // A moved export's mount point is stood in for by the host directory
    // itself: the same directory, whose owner here plays both the human on the
    // host and the agent seen through the mount.
    const uid_t me = ::geteuid();
    // A uid that differs from the running one, for the mismatched calls.
    const uid_t other = me + 4242;
    // Only link-in is expected: coding/proj sits below the coding root, home/u/theirs is a
    // different directory from the host source home/u/proj, and nowhere does not exist. The result
    // keeps the mount point as written and pairs it with the resolved host directory.
    const std::vector<MountEntry> entries = {
        host_mount("8:1", "/", at("home")),
        export_mount("8:1", "/u/proj", at("coding/proj")),     // not moved
        export_mount("8:1", "/u/proj", at("home/u/link-in")),  // moved, seen through a link
        export_mount("8:1", "/u/proj", at("home/u/theirs")),   // another directory there
        export_mount("8:1", "/u/proj", at("nowhere")),         // cannot be looked at
    };
    EXPECT_EQ(policy::list_moved_exports(entries, coding(), me, me),
              (std::vector<LiveExport>{{at("home/u/link-in"), at("home/u/proj")}}));
    // If either uid differs from the directory's owner, nothing is listed.
    EXPECT_EQ(policy::list_moved_exports(entries, coding(), me, other), std::vector<LiveExport>{});
    EXPECT_EQ(policy::list_moved_exports(entries, coding(), other, me), std::vector<LiveExport>{});
}
