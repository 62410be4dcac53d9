// The arguments of the root step `quarro __bridge-dir`: which bridge
// directory root is to make, and for whom.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace cli {

struct BridgeDirRequest {
    std::string parent;  // absolute, no "." or ".." component
    std::string name;    // one name: not "", ".", ".." and without "/"
    std::uint32_t owner = 0;
    std::uint32_t group = 0;

    bool operator==(const BridgeDirRequest&) const = default;
};

// The three arguments after "__bridge-dir": the directory's absolute path,
// the owner's uid and the gid, both in canonical decimal. The error is the
// reason, one line without a prefix.
support::Result<BridgeDirRequest, std::string> parse_bridge_dir_request(
    const std::vector<std::string>& args);

}  // namespace cli
