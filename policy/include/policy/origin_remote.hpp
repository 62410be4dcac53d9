// Which origins the bridge may push to: GitHub repositories reached over SSH,
// in the scp-like or ssh:// forms, through GITHUB_HOST or its bare alias.
#pragma once

#include <string>
#include <string_view>

#include "policy/refusal.hpp"

namespace policy {

struct GitHubRemote {
    std::string owner;  // [A-Za-z0-9._-]+, not "." or "..", not starting with "-"
    std::string repo;   // the same set, without a trailing ".git"
    std::string url;    // the whole remote after trimming, otherwise unchanged

    bool operator==(const GitHubRemote&) const = default;
};

// The longest remote URL judged at all, in bytes after trimming.
inline constexpr std::size_t k_max_remote_url_bytes = 2048;

// Accepts `git@HOST:o/r`, `git@ALIAS:o/r`, `ssh://git@HOST[:port]/o/r`,
// `ssh://git@ALIAS[:port]/o/r`, `ssh://ALIAS[:port]/o/r` and `ALIAS:o/r` (each
// with an optional trailing "/" and ".git"); refuses everything else.
Checked<GitHubRemote> parse_origin_remote(std::string_view url);

}  // namespace policy
