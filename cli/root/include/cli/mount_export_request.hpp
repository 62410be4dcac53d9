// The arguments of the root step `quarro __mount-export`: what `quarro` asks
// root to mount where, read strictly because they come from the human's side
// of sudo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/idmapped_mount.hpp"
#include "support/result.hpp"

namespace cli {

// One uid and one gid shown through the mount under other numbers: on-disk
// `uid_from` appears as `uid_to`, and files created through the mount as
// `uid_to` are stored as `uid_from` (the same for gids).
using support::IdMapping;

struct MountExportRequest {
    std::string host_directory;  // absolute, no "." or ".." component
    std::string target_parent;   // the agent-side path without its final name
    std::string target_name;     // one name: not "", ".", ".." and without "/"
    IdMapping mapping;

    bool operator==(const MountExportRequest&) const = default;
};

// The idmap option text as `quarro` writes it, in exactly one of two forms
// with canonical decimal ids and range 1: "u:<uid>:<uid>:1 g:<gid>:<gid>:1",
// or "b:<id>:<id>:1" (the same pair for uids and gids). Absent otherwise.
support::Result<IdMapping, std::string> parse_idmap_option(const std::string& text);

// The three arguments after "__mount-export": host directory, agent-side path,
// idmap option. The error is the reason, one line without a prefix.
support::Result<MountExportRequest, std::string> parse_mount_export_request(
    const std::vector<std::string>& args);

}  // namespace cli
