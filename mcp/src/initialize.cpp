/*
 * Answers initialize with the negotiated protocol version, fixed capabilities, the server's name
 * and version, and the instructions of the first tool in the catalogue.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "mcp/methods.hpp"
#include "types/catalogue.hpp"

namespace mcp {
namespace {

constexpr std::array<std::string_view, 4> k_supported_versions{"2024-11-05", "2025-03-26",
                                                               "2025-06-18", "2025-11-25"};
constexpr std::string_view k_default_version = "2025-06-18";
constexpr std::string_view k_server_name = "quarro";
constexpr std::string_view k_server_version = "1.8.0";

// The client's version when this server speaks it, else the default.
std::string_view negotiate_version(const Json& request) {
    const Json* params = support::find_member(request, "params");
    if (params == nullptr) return k_default_version;
    const Json* asked = support::find_member(*params, "protocolVersion");
    // A missing or non-string protocolVersion falls back to the default instead of failing; e.g.
    // "2025-03-26" is echoed back, while "2099-01-01" gets "2025-06-18".
    if (asked == nullptr || !asked->is_string()) return k_default_version;
    const std::string& version = asked->get_ref<const std::string&>();
    const auto found = std::find(k_supported_versions.begin(), k_supported_versions.end(), version);
    return found != k_supported_versions.end() ? *found : k_default_version;
}

}  // namespace

Json initialize_result(const Json& request) {
    // Both capabilities declare that their lists never change.
    const Json no_changes{{"listChanged", false}};
    return Json{
        {"protocolVersion", negotiate_version(request)},
        {"capabilities", {{"resources", no_changes}, {"tools", no_changes}}},
        {"serverInfo", {{"name", k_server_name}, {"version", k_server_version}}},
        {"instructions", types::tool_catalogue().front().instructions},
    };
}

}  // namespace mcp
