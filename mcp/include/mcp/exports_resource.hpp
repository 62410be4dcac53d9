// The live-exports resource "quarro://exports": its descriptor and content.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mcp/json.hpp"
#include "policy/exports.hpp"

namespace mcp {

inline constexpr std::string_view k_exports_uri = "quarro://exports";

// The descriptor listed by "resources/list".
Json exports_descriptor();

// {"exports": [{name, path, source}...]} in the order given.
Json exports_content(const std::vector<policy::LiveExport>& exports);

// The name an export is shown under: the final name component of its mount
// point, or the whole mount point when it has none.
std::string export_display_name(std::string_view mount_point);

}  // namespace mcp
