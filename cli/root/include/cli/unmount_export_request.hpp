// The arguments of the root step `quarro __unmount-export`: which export root
// is to unmount, and whether a busy one is detached.
#pragma once

#include <string>
#include <vector>

#include "support/result.hpp"

namespace cli {

struct UnmountExportRequest {
    std::string parent;  // absolute, no "." or ".." component
    std::string name;    // one name: not "", ".", ".." and without "/"
    bool lazy = false;   // detach a busy mount (umount -l)

    bool operator==(const UnmountExportRequest&) const = default;
};

// The arguments after "__unmount-export": the agent-side path, after "-l"
// for the lazy form. The error is the reason, one line without a prefix.
support::Result<UnmountExportRequest, std::string> parse_unmount_export_request(
    const std::vector<std::string>& args);

}  // namespace cli
