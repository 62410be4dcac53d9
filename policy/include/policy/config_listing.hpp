// url.* settings of git's configuration, to find rewrites that only the
// repository's own configuration (which the agent can edit) adds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace policy {

// One name and value of a configuration listing, as raw bytes.
struct ConfigPair {
    std::string name;
    std::string value;

    auto operator<=>(const ConfigPair&) const = default;
};

// Parses the output of git config -z --get-regexp: NUL-ended records, each a
// name, a line feed and a value (a record without a line feed is a name with
// an empty value).
std::vector<ConfigPair> parse_config_listing(std::string_view output);

// The pairs of `effective` (all scopes) that occur nowhere in `outer` (the
// global and system scopes), in their order, each distinct pair once.
std::vector<ConfigPair> find_local_url_rewrites(const std::vector<ConfigPair>& effective,
                                                const std::vector<ConfigPair>& outer);

}  // namespace policy
