// Names every quarro program agrees on: where the agent's coding root is, the
// names below it that are never export names, and the agent's account.
#pragma once

#include <string_view>

namespace policy {

// The machine's coding root. Only root can change where exports go: this is
// compiled in, never taken from anything the agent writes.
inline constexpr std::string_view k_coding_root = "/var/lib/opencode-agent/coding";

// Below the coding root: the bridge directories and the agent's linked worktrees.
inline constexpr std::string_view k_bridges_name = ".bridges";
inline constexpr std::string_view k_worktrees_name = "worktrees";

// The account the agent server runs as.
inline constexpr std::string_view k_agent_user = "opencode-agent";

}  // namespace policy
