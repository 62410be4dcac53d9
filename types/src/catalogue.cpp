/*
 * Builds the tool list once as a function-local static holding open_pr_tool's spec.
 */
#include "types/catalogue.hpp"

#include <array>

namespace types {

std::span<const ToolSpec> tool_catalogue() {
    static const std::array<ToolSpec, 1> catalogue{open_pr_tool()};
    return catalogue;
}

}  // namespace types
