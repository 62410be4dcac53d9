/*
 * Reads the unmount step's arguments: an optional leading "-l", then one agent-side path that must
 * be plain and absolute and end in a name, split into parent and name.
 */
#include "cli/unmount_export_request.hpp"

#include "cli/strict_arguments.hpp"

namespace cli {

support::Result<UnmountExportRequest, std::string> parse_unmount_export_request(
    const std::vector<std::string>& args) {
    // "-l" counts as the flag only in first place with one more argument after it. A lone "-l" is
    // read as the path and is refused as not absolute.
    const bool lazy = args.size() == 2 && args[0] == "-l";
    if (args.size() != (lazy ? 2U : 1U))
        return support::fail(std::string("takes exactly [-l] <agent-side path>"));
    const std::string& path = args.back();
    if (!is_plain_absolute(path))
        return support::fail(
            std::string("the agent-side path must be an absolute path without . or .. components"));
    auto split = split_final_name(path);
    if (!split) return support::fail(std::string("the agent-side path must end in a name"));
    return UnmountExportRequest{std::move(split->parent), std::move(split->name), lazy};
}

}  // namespace cli
