// Settings of the bridge client, built once at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace mcp {

inline constexpr char k_bridges_variable[] = "QUARRO_BRIDGES";
inline constexpr char k_default_bridges_directory[] = "/var/lib/opencode-agent/coding/.bridges";

struct BridgeSettings {
    std::string bridges_directory = k_default_bridges_directory;
    std::chrono::milliseconds connect_timeout{2'000};
    std::chrono::seconds io_timeout{600};
    std::size_t max_response_bytes = 1'048'576;
};

// The bridges directory from QUARRO_BRIDGES (unset or empty: the default), the
// fixed timeouts and limits.
BridgeSettings bridge_settings_from_environment();

}  // namespace mcp
