/*
 * Turns exports into rows of a two-column text table whose first column is padded to its widest
 * entry, counting code points rather than bytes. list_row and moved_row build the rows, and
 * format_list lays them out under a header and ends with a hint line.
 */
#include "cli/list_table.hpp"

#include <algorithm>

#include "cli/path_bytes.hpp"
#include "support/path.hpp"
#include "support/utf8.hpp"

namespace cli {
namespace {

constexpr std::string_view k_project_header = "PROJECT";

void append_padded(std::string& out, std::string_view text, std::size_t width) {
    out.append(text);
    const std::size_t length = support::count_code_points(text);
    if (length < width) out.append(width - length, ' ');
}

}  // namespace

ListRow list_row(const policy::LiveExport& live) {
    ListRow row;
    // The last path component names the project; when there is none, the whole mount point is
    // shown.
    row.project = display(support::last_component(live.mount_point).value_or(live.mount_point));
    row.source = live.host_source ? display(*live.host_source) : std::string("-");
    return row;
}

ListRow moved_row(const policy::LiveExport& live) {
    ListRow row = list_row(live);
    row.project = display(live.mount_point);
    return row;
}

std::string format_list(const std::vector<ListRow>& rows) {
    // Example: the header PROJECT is 7 wide, so with rows "web" and "dashboard" every project
    // column is padded to 9.
    std::size_t width = k_project_header.size();
    for (const ListRow& row : rows)
        width = std::max(width, support::count_code_points(row.project));
    std::string out;
    append_padded(out, k_project_header, width);
    out += "  SOURCE\n";
    for (const ListRow& row : rows) {
        append_padded(out, row.project, width);
        out += "  ";
        out += row.source;
        out += '\n';
    }
    out += "close one: quarro unmount <project>\n";
    return out;
}

}  // namespace cli
