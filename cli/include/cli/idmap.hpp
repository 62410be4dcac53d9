// The id mapping of an export: the human's ids shown as the agent's.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

struct IdPair {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// "u:<euid>:<agent uid>:1 g:<egid>:<agent gid>:1", or "b:<euid>:<agent uid>:1"
// when the human's ids are the agent's own.
std::string idmap_option(IdPair human, IdPair agent);

// "bind,nosuid,nodev,X-mount.idmap=<idmap option>", one argument of mount.
std::string export_mount_options(IdPair human, IdPair agent);

}  // namespace cli
