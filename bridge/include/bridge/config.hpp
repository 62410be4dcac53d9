// The bridge's configuration, built once at start-up and read-only afterwards,
// and the start-up checks of the bridge directory that produce it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "bridge/command_line.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace bridge {

struct BridgeConfig {
    std::string socket_path;  // absolute and normalised; for messages only
    std::string socket_name;  // its last component, in bridge_dir
    std::uint32_t allow_uid = 0;
    std::uint32_t allow_gid = 0;
    std::string coding_root;  // as given
    std::int64_t parent_pid = 0;
    std::uint32_t bridge_uid = 0;  // effective uid at start-up: the human
    std::string mount_table_path;
    support::UniqueFd bridge_dir;  // the socket's parent directory
    support::UniqueFd origins_dir;
    support::UniqueFd audit_log;  // append-only
};

// The start-up checks in order: socket path and name, the bridge directory's
// owner, group and exact mode, then the directory, origins and audit handles
// (opened without following a symbolic link). The error is the fatal message.
support::Result<BridgeConfig, support::Error> start_up(const BridgeOptions& options);

// True for a file name of the form bridge-<digits>.sock.
bool is_bridge_socket_name(std::string_view name);

}  // namespace bridge
