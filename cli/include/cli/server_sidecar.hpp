// The server sidecar: the JSON file the agent server's service writes to say
// where the server listens, its password and the coding root. Its owning
// group is the agent gid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/stop.hpp"
#include "names/shared_names.hpp"
#include "support/result.hpp"

namespace cli {

inline constexpr char k_sidecar_path[] = "/run/opencode-agent/server.json";

// The three members `quarro` reads; everything else in the file is ignored.
struct SidecarFields {
    std::string url;
    std::string password;
    std::string projects_root;

    bool operator==(const SidecarFields&) const = default;
};

struct ServerSidecar {
    SidecarFields fields;
    std::uint32_t agent_gid = 0;  // group owning the file, links followed
};

// Parses the file's text: one JSON object with string members url, password
// and projects_root (checked in that order). The error is the detail of the
// "invalid server sidecar" message.
support::Result<SidecarFields, std::string> parse_server_sidecar(std::string_view text);

// Reads the sidecar at `path`; the Stop carries the message (status 1). Its
// projects_root must be the machine's coding root (names::k_coding_root):
// the agent's service writes the file, so it names the coding root only to
// agree with it, never to choose it.
support::Result<ServerSidecar, Stop> read_server_sidecar(const std::string& path = k_sidecar_path);

}  // namespace cli
