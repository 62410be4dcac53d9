// quarro list: the live exports under the coding root and what they show.
#include <cstdio>

#include "cli/commands.hpp"
#include "cli/export_lookup.hpp"
#include "cli/list_table.hpp"
#include "cli/output.hpp"
#include "cli/path_bytes.hpp"
#include "cli/server_sidecar.hpp"
#include "policy/exports.hpp"
#include "policy/mount_table.hpp"

namespace cli {

// Live exports are listed first and moved ones after them, and the formatted table is written to
// stdout.
int run_list() {
    auto sidecar = read_server_sidecar();
    if (!sidecar) return report(pointing_at_doctor(sidecar.error()));
    const std::string& root = sidecar->fields.projects_root;
    // One read: the kernel writes the whole table for each.
    auto mounts = policy::read_mount_table_forms(policy::k_self_mountinfo);
    if (!mounts)
        return report(stop_with("could not read the mount table: " + mounts.error().message()));
    const auto exports = policy::list_live_exports(mounts->text, root);
    // The moved list comes from the same read as the live one, so both describe one moment of the
    // table.
    const auto moved = find_moved_exports(root, mounts->raw());
    // Having nothing to list is still a success, reported with a message instead of an empty
    // table.
    if (exports.empty() && moved.empty()) {
        say("quarro: no open projects under " + display(root));
        return k_exit_success;
    }
    std::vector<ListRow> rows;
    rows.reserve(exports.size() + moved.size());
    for (const policy::LiveExport& live : exports)
        rows.push_back(list_row(live));
    for (const policy::LiveExport& live : moved) {
        rows.push_back(moved_row(live));
        // Each moved export also gets a warning; rows.back() is the row just added, and its
        // project is the full mount point.
        warn("quarro: the export of " + rows.back().source + " was moved out of " + display(root) +
             " to " + rows.back().project);
    }
    const std::string table = format_list(rows);
    std::fwrite(table.data(), 1, table.size(), stdout);
    return k_exit_success;
}

}  // namespace cli
