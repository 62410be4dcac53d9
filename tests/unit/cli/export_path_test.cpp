/*
 * Tests how choose_export_path picks the agent-side directory under a coding root for a host
 * directory. The last component of the host path is the default name. When that name is reserved,
 * or already mounted with a different host directory, export_suffix is appended once. The suffix
 * is a dash and eight hex digits of the SHA-256 of the host path. FakeProbe stands in for the
 * mount table through the ExportProbe interface, so each case runs against controlled mounts.
 * Mounted::yes means the chosen path already shows this host directory.
 */
#include "cli/export_path.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "support/path.hpp"

namespace {

using cli::ExportPath;
using cli::Mounted;

// The expected values are fixed digests of the exact path bytes, so changing the hash or how its
// input is encoded changes every suffixed export name.
TEST(ExportSuffix, IsADashAndEightHexDigitsOfSha256) {
    EXPECT_EQ(cli::export_suffix("/b/app"), "-b6bec32a");
    EXPECT_EQ(cli::export_suffix("/home/ann/.bridges"), "-987dbdd7");
    EXPECT_EQ(cli::export_suffix("/"), "-8a5edab2");
    EXPECT_EQ(cli::export_suffix("/srv/\xff"), "-a43213b9");  // raw bytes, not text
}

// A mount table in miniature: mount points, and which host directory each
// mount shows.
class FakeProbe final : public cli::ExportProbe {
public:
    // A set of pairs, so recording the same mount twice keeps one entry, while one mount point may
    // be paired with several hosts.
    void mount(std::string mount_point, std::string host) {
        mounts_.emplace(std::move(mount_point), std::move(host));
    }
    // Compares through paths_equal rather than ==, so spellings that function treats as equal find
    // the same mount.
    bool is_mount_point(std::string_view path) const override {
        for (const auto& m : mounts_)
            if (support::paths_equal(m.first, path)) return true;
        return false;
    }
    // True only when the mount point matches and the host string is byte-for-byte equal.
    bool is_export_of(std::string_view mount_point, std::string_view host) const override {
        for (const auto& m : mounts_)
            if (support::paths_equal(m.first, mount_point) && m.second == host) return true;
        return false;
    }

private:
    std::set<std::pair<std::string, std::string>> mounts_;
};

constexpr std::string_view k_root = "/var/lib/opencode-agent/coding";

// Trace: /a/app yields app, which is free, so Mounted::no. Once app is mounted with /a/app, the
// same call gives yes. /b/app finds app taken by another host and falls back to app plus its own
// suffix.
TEST(ChooseExportPath, UsesTheLastComponentFirstComeFirstServed) {
    FakeProbe probe;
    EXPECT_EQ(cli::choose_export_path(k_root, "/a/app", probe),
              (ExportPath{"/var/lib/opencode-agent/coding/app", Mounted::no}));
    probe.mount("/var/lib/opencode-agent/coding/app", "/a/app");
    EXPECT_EQ(cli::choose_export_path(k_root, "/a/app", probe),
              (ExportPath{"/var/lib/opencode-agent/coding/app", Mounted::yes}));
    // The same name from another directory gets the suffix of its own path.
    EXPECT_EQ(cli::choose_export_path(k_root, "/b/app", probe),
              (ExportPath{"/var/lib/opencode-agent/coding/app-b6bec32a", Mounted::no}));
    probe.mount("/var/lib/opencode-agent/coding/app-b6bec32a", "/b/app");
    EXPECT_EQ(cli::choose_export_path(k_root, "/b/app", probe),
              (ExportPath{"/var/lib/opencode-agent/coding/app-b6bec32a", Mounted::yes}));
}

// .bridges and worktrees are reserved, so they take the suffix even when nothing is mounted. A
// different case or an extra character makes the name ordinary.
TEST(ChooseExportPath, ReservedNamesAlwaysCarryTheSuffix) {
    FakeProbe probe;
    EXPECT_EQ(cli::choose_export_path(k_root, "/home/ann/.bridges", probe).agent_side_path,
              "/var/lib/opencode-agent/coding/.bridges-987dbdd7");
    EXPECT_EQ(cli::choose_export_path(k_root, "/b/worktrees", probe).agent_side_path,
              "/var/lib/opencode-agent/coding/worktrees" + cli::export_suffix("/b/worktrees"));
    // Near misses are ordinary names.
    EXPECT_EQ(cli::choose_export_path(k_root, "/b/.bridges2", probe).agent_side_path,
              "/var/lib/opencode-agent/coding/.bridges2");
    EXPECT_EQ(cli::choose_export_path(k_root, "/b/Worktrees", probe).agent_side_path,
              "/var/lib/opencode-agent/coding/Worktrees");
    // Taken too: the suffix is appended a second time.
    probe.mount("/var/lib/opencode-agent/coding/.bridges-987dbdd7", "/elsewhere");
    EXPECT_EQ(
        cli::choose_export_path(k_root, "/home/ann/.bridges", probe),
        (ExportPath{"/var/lib/opencode-agent/coding/.bridges-987dbdd7-987dbdd7", Mounted::no}));
}

// The suffixed path comes back as Mounted::no even though it already shows /c/other, so a caller
// cannot read Mounted::no as meaning the path is free.
TEST(ChooseExportPath, NoFurtherCollisionCheckAfterTheSuffix) {
    FakeProbe probe;
    probe.mount("/r/app", "/a/app");
    probe.mount("/r/app-b6bec32a", "/c/other");
    EXPECT_EQ(cli::choose_export_path("/r", "/b/app", probe),
              (ExportPath{"/r/app-b6bec32a", Mounted::no}));
}

// The root has no last component, so the coding root itself is the export path.
TEST(ChooseExportPath, TheRootDirectoryMapsToTheCodingRoot) {
    FakeProbe probe;
    EXPECT_EQ(cli::choose_export_path("/r", "/", probe), (ExportPath{"/r", Mounted::no}));
}

TEST(ChooseExportPath, JoinsOntoACodingRootWithATrailingSlash) {
    FakeProbe probe;
    // The trailing slash of the root is not doubled: the result is /r/y.
    EXPECT_EQ(cli::choose_export_path("/r/", "/x/y", probe).agent_side_path, "/r/y");
}

}  // namespace
