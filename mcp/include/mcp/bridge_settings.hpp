// Settings of the bridge client, built once at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "names/shared_names.hpp"

namespace mcp {

inline constexpr char k_bridges_variable[] = "QUARRO_BRIDGES";

struct BridgeSettings {
    std::string bridges_directory = std::string(names::k_bridges_directory);
    std::chrono::milliseconds connect_timeout{2'000};
    std::chrono::seconds io_timeout{600};
    std::size_t max_response_bytes = names::k_max_message_bytes;
};

// The bridges directory from QUARRO_BRIDGES (unset or empty: the default), the
// fixed timeouts and limits.
BridgeSettings bridge_settings_from_environment();

}  // namespace mcp
