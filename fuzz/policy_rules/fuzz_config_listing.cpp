// parse_config_listing and find_local_url_rewrites on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "policy/config_listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto pairs = policy::parse_config_listing(input);

    // One record per NUL, plus a last piece without one when it is not empty.
    std::size_t records = 0;
    for (const char c : input)
        records += c == '\0' ? 1 : 0;
    if (!input.empty() && input.back() != '\0') ++records;
    if (pairs.size() != records) std::abort();
    for (const auto& pair : pairs)
        if (pair.name.find('\n') != std::string::npos || pair.name.find('\0') != std::string::npos)
            std::abort();

    if (!policy::find_local_url_rewrites(pairs, pairs).empty()) std::abort();
    const auto local = policy::find_local_url_rewrites(pairs, {});
    const std::set<policy::ConfigPair> distinct(pairs.begin(), pairs.end());
    if (local.size() != distinct.size()) std::abort();
    return 0;
}
