// What a root step looks up about accounts in the system's user and group
// databases (files only root can change).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "cli/idmap.hpp"
#include "cli/root_step_rules.hpp"
#include "support/result.hpp"

namespace cli {

// The uid and primary gid of the agent account; the error (one line without
// a prefix) says when it does not exist.
support::Result<IdPair, std::string> agent_account_ids();

// True when no account but `human` can act through the group `gid`: no other
// account lists it as primary group, and its member list names no one else.
bool group_is_private_to(gid_t gid, uid_t human);

// The facts of a directory held by `fd` (O_PATH is enough) with the status
// `status`, as the rules about `human` need them. An ACL that cannot be read
// counts as present.
DirectoryFacts directory_facts(int fd, const struct stat& status, uid_t human);

// The human who ran this root step through sudo (SUDO_UID and SUDO_GID, set
// by sudo itself), or absent when root ran it directly. The error is one line
// without a prefix.
support::Result<std::optional<IdPair>, std::string> sudo_caller();

}  // namespace cli
