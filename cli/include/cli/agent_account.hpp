// The agent account `opencode-agent`: its uid and its home directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/stop.hpp"
#include "support/result.hpp"

namespace cli {

inline constexpr char k_passwd_path[] = "/etc/passwd";

// The home (sixth field) of the first passwd line whose first field is
// `user` and that has at least six fields. Lines end at "\n", a "\r" before
// it is dropped.
std::optional<std::string> find_home_in_passwd(std::string_view text, std::string_view user);

// The uid of the first passwd line whose first field is `user` and whose
// third field parses with parse_decimal_u32; matching lines with a bad uid are skipped.
std::optional<std::uint32_t> find_uid_in_passwd(std::string_view text, std::string_view user);

// The agent uid, from `id -u opencode-agent` or, when `id` does not exist,
// from /etc/passwd. The Stop carries the message (status 1).
support::Result<std::uint32_t, Stop> resolve_agent_uid();

// The agent's home directory (raw bytes, possibly empty), from
// `getent passwd opencode-agent` or else /etc/passwd; absent when not found.
std::optional<std::string> lookup_agent_home();

}  // namespace cli
