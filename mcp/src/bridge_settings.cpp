/*
 * Starts from the default bridge settings and replaces only the bridges directory, and only when
 * the variable named by k_bridges_variable is set and not empty.
 */
#include "mcp/bridge_settings.hpp"

#include <cstdlib>

namespace mcp {

BridgeSettings bridge_settings_from_environment() {
    BridgeSettings settings;
    const char* directory = std::getenv(k_bridges_variable);
    if (directory != nullptr && *directory != '\0') settings.bridges_directory = directory;
    return settings;
}

}  // namespace mcp
