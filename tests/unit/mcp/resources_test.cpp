/*
 * Reads the exports resource through handle_line against handmade mount tables in a scratch
 * directory, and checks export_display_name on its own. The resource lists qualifying mounts below
 * the coding root, each with a display name, its path and its resolved host source, or null when
 * the source is gone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "mcp/exports_resource.hpp"
#include "mcp/line_handler.hpp"
#include "names/shared_names.hpp"
#include "support/file.hpp"
#include "support/process.hpp"
#include "support/unique_fd.hpp"

namespace mcp {
namespace {

// Resource reads must not touch the bridge; this caller only fails if asked.
class NoBridge final : public BridgeCaller {
public:
    ToolOutcome call_tool(const Json&) override { return support::fail_message("unused"); }
};

// A scratch directory removed with its contents at the end of the test.
class ScratchDirectory {
public:
    ScratchDirectory() {
        // mkdtemp fills in the X's in place, and realpath resolves any links in the temporary path
        // so the sources written into the table match the resolved sources the resource reports.
        char pattern[] = "/tmp/mcp-resources-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        char resolved[PATH_MAX];
        EXPECT_NE(::realpath(made, resolved), nullptr);
        path_ = resolved;
    }
    ~ScratchDirectory() {
        // rm -rf removes nested contents too; its result is ignored because there is nothing
        // useful to do with a failure here.
        support::ProcessSpec spec;
        spec.program = "rm";
        spec.argv = {"rm", "-rf", "--", path_};
        (void)support::run_process(spec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string read_exports(const std::string& mount_table) {
    NoBridge bridge;
    ServerContext context{{std::string(names::k_coding_root), mount_table}, bridge};
    // Goes through the full request path; the resource's text is itself JSON and is returned raw
    // so tests compare exact bytes.
    const auto line = handle_line(
        "{\"id\":1,\"method\":\"resources/read\",\"params\":{\"uri\":\"quarro://exports\"}}",
        context);
    const Json response = *support::parse_json(*line);
    const Json& contents = response.at("result").at("contents");
    EXPECT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0].at("uri"), "quarro://exports");
    EXPECT_EQ(contents[0].at("mimeType"), "application/json");
    return contents[0].at("text").get<std::string>();
}

TEST(ExportsResource, ListsLiveExportsWithTheirSources) {
    ScratchDirectory scratch;
    const std::string& tmp = scratch.path();
    ASSERT_EQ(::mkdir((tmp + "/proj").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp + "/bad\xFF").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("bad\xFF", (tmp + "/link").c_str()), 0);
    const std::string coding = "/var/lib/opencode-agent/coding";
    // Rows: the root mount; proj under the coding root with idmapped; gone, whose source no longer
    // exists; a link mounted at a/b; a mount with an escaped space but without idmapped; one at
    // the coding root itself; one outside it. Only the three idmapped mounts strictly below the
    // root appear, in the order shown. A missing source becomes null, a link source resolves to
    // its target, and the invalid byte in that target is replaced.
    const std::string table =
        "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "2 1 8:1 " +
        tmp + "/proj " + coding +
        "/proj rw,nosuid,nodev,relatime,idmapped shared:2 - ext4 /dev/sda1 rw\n"
        "3 1 8:1 " +
        tmp + "/gone " + coding +
        "/gone rw,idmapped - ext4 /dev/sda1 rw\n"
        "4 1 8:1 " +
        tmp + "/link " + coding +
        "/a/b rw,idmapped - ext4 /dev/sda1 rw\n"
        "5 1 8:1 " +
        tmp + "/proj " + coding +
        "/with\\040space rw - ext4 /dev/sda1 rw\n"
        "6 1 8:1 " +
        tmp + "/proj " + coding +
        " rw,idmapped - ext4 /dev/sda1 rw\n"
        "7 1 8:1 " +
        tmp + "/proj /elsewhere rw,idmapped - ext4 /dev/sda1 rw\n";
    const std::string table_path = tmp + "/mountinfo";
    {
        support::UniqueFd fd(::open(table_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(support::write_all(fd.get(), table).ok());
    }
    EXPECT_EQ(read_exports(table_path),
              "{\"exports\":[{\"name\":\"b\",\"path\":\"" + coding + "/a/b\",\"source\":\"" + tmp +
                  "/bad\xEF\xBF\xBD\"},{\"name\":\"gone\",\"path\":\"" + coding +
                  "/gone\",\"source\":null},{\"name\":\"proj\",\"path\":\"" + coding +
                  "/proj\",\"source\":\"" + tmp + "/proj\"}]}");
}

TEST(ExportsResource, NoExportsGiveAnEmptyList) {
    ScratchDirectory scratch;
    const std::string table_path = scratch.path() + "/mountinfo";
    {
        support::UniqueFd fd(::open(table_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(support::write_all(fd.get(), "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n").ok());
    }
    // A table holding only the root mount gives an empty list rather than an error.
    EXPECT_EQ(read_exports(table_path), "{\"exports\":[]}");
}

TEST(ExportsResource, DisplayName) {
    const struct {
        std::string mount_point;
        std::string name;
    } rows[] = {
        {"/var/lib/opencode-agent/coding/web", "web"},
        {"/var/lib/opencode-agent/coding/web/", "web"},
        {"/var/lib/opencode-agent/coding/web/.", "web"},
        {"/var/lib/opencode-agent/coding/a/b", "b"},
        {"/var/lib/opencode-agent/coding/with space", "with space"},
        {"/x/..", "/x/.."},
        {"/", "/"},
        {"", ""},
    };
    // The name is the last component after trailing slashes and "." parts are dropped; a path
    // ending in "..", the root and the empty string come back unchanged.
    for (const auto& row : rows)
        EXPECT_EQ(export_display_name(row.mount_point), row.name);
}

}  // namespace
}  // namespace mcp
