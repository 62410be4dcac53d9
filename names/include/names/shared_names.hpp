// Names and limits every quarro program agrees on: where the agent's coding
// root is and the names below it that are never export names, the agent's
// account, the size of one message between the programs, and what open_pr
// accepts. Constants only, so that every program may include it, quarro-vm
// (which links nothing of quarro but the generic support layer) as well as
// the benchmarks and the tests.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace names {

// The machine's coding root. Only root can change where exports go: this is
// compiled in, never taken from anything the agent writes.
inline constexpr std::string_view k_coding_root = "/var/lib/opencode-agent/coding";

// Below the coding root: the bridge directories and the agent's linked worktrees.
inline constexpr std::string_view k_bridges_name = ".bridges";
inline constexpr std::string_view k_worktrees_name = "worktrees";

// <coding root>/.bridges, where the bridges' sockets are looked for.
inline constexpr std::string_view k_bridges_directory = "/var/lib/opencode-agent/coding/.bridges";
static_assert(k_bridges_directory.substr(0, k_coding_root.size()) == k_coding_root &&
              k_bridges_directory.substr(k_coding_root.size()) == "/.bridges");

// The account the agent server runs as.
inline constexpr std::string_view k_agent_user = "opencode-agent";

// The longest message line, without its line feed: a request on a bridge's
// socket, and a JSON-RPC message on quarro-mcp's standard input.
inline constexpr std::size_t k_max_message_bytes = 1048576;

// The longest open_pr arguments, in bytes.
inline constexpr std::size_t k_max_repo_bytes = 4096;
inline constexpr std::size_t k_max_branch_bytes = 200;
inline constexpr std::size_t k_max_title_bytes = 256;
inline constexpr std::size_t k_max_body_bytes = 65536;

// The prefixes a pushed branch must start with, in the order the refusal lists them.
inline constexpr std::array<std::string_view, 10> k_branch_prefixes{
    "feat/", "fix/", "docs/", "chore/", "refactor/", "test/", "perf/", "build/", "ci/", "style/"};

}  // namespace names
