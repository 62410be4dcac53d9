/*
 * Turns the three raw arguments of the mount-export step into a MountExportRequest and accepts
 * only the exact shape quarro writes. Both paths go through the shared strict readers, and the
 * agent-side path is split into parent and final name. The idmap text is parsed last, trying the
 * "b:" form before the "u: g:" pair. Every failure returns a fixed one-line reason and never
 * echoes the input.
 */
#include "cli/mount_export_request.hpp"

#include <optional>
#include <string_view>

#include "cli/strict_arguments.hpp"

namespace cli {
namespace {

constexpr char k_shape[] = "takes exactly <host directory> <agent-side path> <idmap option>";
constexpr char k_idmap_shape[] =
    "the idmap option must be u:<uid>:<uid>:1 g:<gid>:<gid>:1 or b:<id>:<id>:1";

struct IdPairEntry {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
};

// "<kind>:<from>:<to>:1".
std::optional<IdPairEntry> parse_entry(std::string_view text, char kind) {
    // The kind letter and its colon are stripped first. For "u:0:1000:1" that leaves "0:1000:1",
    // with the first colon at 1 and the second at 6, and the tail after the second colon must be
    // exactly "1". So "u:0:1000:2" and "u:0:1000:1:x" both fail.
    if (text.size() < 2 || text[0] != kind || text[1] != ':') return std::nullopt;
    text.remove_prefix(2);
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (text.substr(second + 1) != "1") return std::nullopt;
    // Both fields must be canonical ids, so an empty field as in "u::5:1" or a padded one as in
    // "u:01:5:1" fails here.
    const auto from = parse_canonical_id(text.substr(0, first));
    const auto to = parse_canonical_id(text.substr(first + 1, second - first - 1));
    if (!from || !to) return std::nullopt;
    return IdPairEntry{*from, *to};
}

}  // namespace

support::Result<IdMapping, std::string> parse_idmap_option(const std::string& text) {
    const std::string_view view = text;
    // A text holding a space can never pass as the combined form, because its tail after the
    // second colon would not be exactly "1".
    if (const auto both = parse_entry(view, 'b'))
        return IdMapping{both->from, both->to, both->from, both->to};
    // Only the first space splits. In "u:1:2:1 g:3:4:1 " the gid half keeps the trailing space,
    // its tail is not "1", and the whole option is refused.
    const std::size_t space = view.find(' ');
    if (space != std::string_view::npos) {
        const auto uids = parse_entry(view.substr(0, space), 'u');
        const auto gids = parse_entry(view.substr(space + 1), 'g');
        if (uids && gids) return IdMapping{uids->from, uids->to, gids->from, gids->to};
    }
    return support::fail(std::string(k_idmap_shape));
}

support::Result<MountExportRequest, std::string> parse_mount_export_request(
    const std::vector<std::string>& args) {
    if (args.size() != 3) return support::fail(std::string(k_shape));
    const std::string& host = args[0];
    const std::string& target = args[1];
    if (!is_plain_absolute(host))
        return support::fail(
            std::string("the host directory must be an absolute path without . or .. components"));
    if (!is_plain_absolute(target))
        return support::fail(
            std::string("the agent-side path must be an absolute path without . or .. components"));
    auto split = split_final_name(target);
    if (!split) return support::fail(std::string("the agent-side path must end in a name"));
    // The idmap is read only after both paths pass, so a bad path is the reason reported when both
    // are wrong.
    TRY_ASSIGN(const IdMapping mapping, parse_idmap_option(args[2]));
    return MountExportRequest{host, std::move(split->parent), std::move(split->name), mapping};
}

}  // namespace cli
