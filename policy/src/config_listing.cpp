/*
 * Turns NUL-separated records into key/value pairs and picks out the pairs of one listing that a
 * second listing does not already contain.
 */
#include "policy/config_listing.hpp"

#include <set>

namespace policy {

// Each record splits at its first newline into key and value, and a record without one gets an
// empty value; for example "a\nb\0c\0" gives ("a","b") and ("c","").
std::vector<ConfigPair> parse_config_listing(std::string_view output) {
    std::vector<ConfigPair> pairs;
    // Split at every NUL; only an empty piece after the last one is dropped.
    while (!output.empty()) {
        const std::size_t nul = output.find('\0');
        const std::string_view record = output.substr(0, nul);
        const std::size_t newline = record.find('\n');
        if (newline == std::string_view::npos)
            pairs.push_back({std::string(record), std::string()});
        else
            pairs.push_back(
                {std::string(record.substr(0, newline)), std::string(record.substr(newline + 1))});
        if (nul == std::string_view::npos) break;
        output.remove_prefix(nul + 1);
    }
    return pairs;
}

std::vector<ConfigPair> find_local_url_rewrites(const std::vector<ConfigPair>& effective,
                                                const std::vector<ConfigPair>& outer) {
    const std::set<ConfigPair> known(outer.begin(), outer.end());
    std::set<ConfigPair> reported;
    std::vector<ConfigPair> local;
    for (const ConfigPair& pair : effective) {
        // Keeps the order of `effective`, drops any pair also in `outer`, and reports a repeated
        // pair only once.
        if (known.contains(pair) || !reported.insert(pair).second) continue;
        local.push_back(pair);
    }
    return local;
}

}  // namespace policy
