/*
 * Formats the id-mapping mount option mapping one human id onto one agent id, e.g. uid 1000→998,
 * gid 1000→997 gives "u:1000:998:1 g:1000:997:1".
 */
#include "cli/idmap.hpp"

#include <fmt/format.h>

namespace cli {

std::string idmap_option(IdPair human, IdPair agent) {
    if (human.uid == agent.uid && human.gid == agent.gid)
        return fmt::format("b:{}:{}:1", human.uid, agent.uid);
    return fmt::format("u:{}:{}:1 g:{}:{}:1", human.uid, agent.uid, human.gid, agent.gid);
}

}  // namespace cli
