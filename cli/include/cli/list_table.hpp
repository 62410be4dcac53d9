// The table that `quarro list` prints.
#pragma once

#include <string>
#include <vector>

#include "policy/exports.hpp"

namespace cli {

struct ListRow {
    std::string project;  // last component of the mount point (or the whole of it)
    std::string source;   // the host directory, or "-"
};

ListRow list_row(const policy::LiveExport& live);

// The row of an export the agent moved out of the coding root: the project is
// where the mount is now, the whole path (which `quarro unmount` takes).
ListRow moved_row(const policy::LiveExport& live);

// The header, one line per row and the closing hint, each ended by a line
// feed. The project column is as wide as the longest project in characters
// (Unicode scalar values), at least 7, followed by two spaces.
std::string format_list(const std::vector<ListRow>& rows);

}  // namespace cli
