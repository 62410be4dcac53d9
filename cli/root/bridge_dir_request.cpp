/*
 * Turns the three arguments of the bridge-directory root step into a BridgeDirRequest, checking
 * their count, the path's shape and then both ids, and returning the first failure as a one-line
 * reason.
 */
#include "cli/bridge_dir_request.hpp"

#include "cli/strict_arguments.hpp"

namespace cli {

support::Result<BridgeDirRequest, std::string> parse_bridge_dir_request(
    const std::vector<std::string>& args) {
    if (args.size() != 3)
        return support::fail(std::string("takes exactly <directory> <owner uid> <gid>"));
    if (!is_plain_absolute(args[0]))
        return support::fail(
            std::string("the directory must be an absolute path without . or .. components"));
    // The path is cut into its parent and its final name, which become the request's two path
    // fields.
    auto split = split_final_name(args[0]);
    if (!split) return support::fail(std::string("the directory must end in a name"));
    const auto owner = parse_canonical_id(args[1]);
    const auto group = parse_canonical_id(args[2]);
    // Both ids are parsed before either is tested, so one message covers a bad owner, a bad gid or
    // both.
    if (!owner || !group)
        return support::fail(std::string("the owner uid and the gid must be decimal ids"));
    return BridgeDirRequest{std::move(split->parent), std::move(split->name), *owner, *group};
}

}  // namespace cli
