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
// when the human's ids are the agent's own: the text util-linux's
// X-mount.idmap= takes, one argument of the root step `__mount-export`.
std::string idmap_option(IdPair human, IdPair agent);

}  // namespace cli
