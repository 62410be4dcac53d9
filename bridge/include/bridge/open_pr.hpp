// open_pr: push a branch of an exported repository to its GitHub origin and
// open a pull request for it, as the human. Cheap and local checks come first;
// nothing reaches the network before every local check has passed, and the
// branch is pushed only when the remote holds no different commit under its
// name.
#pragma once

#include <sys/types.h>

#include <string>

#include "bridge/json_text.hpp"
#include "bridge/protocol.hpp"
#include "bridge/runner.hpp"

namespace bridge {

// What the procedure reads besides its arguments.
struct OpenPrContext {
    std::string coding_root;
    uid_t bridge_uid = 0;
    int origins_dir = -1;
    std::string mount_table_path;
    CommandRunner* runner = nullptr;
    // The bridge's own directory (the human's, out of the agent's reach): its
    // bare repositories, from which git pushes, and gh's working directory.
    std::string state_dir;
};

// Runs the procedure for one `arguments` object.
OpenPrOutcome open_pr(const Json& arguments, const OpenPrContext& context);

}  // namespace bridge
