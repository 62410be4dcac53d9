/*
 * Holds the pure checks that the root steps apply to facts they have already read. They read
 * sudo's caller record, limit which ids an export may map, judge the coding root's mode, group and
 * ACL, and decide whether some directory on a host path keeps other users out. Each check returns
 * either a message ready to show, built with fmt and usually ending in a command that would fix
 * the problem, or an empty value when the facts pass.
 */
#include "cli/root_step_rules.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "cli/path_bytes.hpp"
#include "cli/strict_arguments.hpp"
#include "names/shared_names.hpp"
#include "support/path.hpp"

namespace cli {
namespace {

// Only the permission, set-id and sticky bits are shown, as four octal digits: the directory mode
// 040755 prints as 0755.
std::string octal_mode(mode_t mode) {
    return fmt::format("{:04o}", mode & 07777);
}

}  // namespace

support::Result<std::optional<IdPair>, std::string> caller_from_sudo(const char* sudo_uid,
                                                                     const char* sudo_gid) {
    if (sudo_uid == nullptr && sudo_gid == nullptr) return std::optional<IdPair>();
    if (sudo_uid == nullptr || sudo_gid == nullptr)
        return support::fail(
            std::string("sudo's record of the caller is incomplete"
                        " (SUDO_UID and SUDO_GID go together)"));
    const auto uid = parse_canonical_id(sudo_uid);
    const auto gid = parse_canonical_id(sudo_gid);
    if (!uid || !gid)
        return support::fail(
            std::string("sudo's record of the caller (SUDO_UID, SUDO_GID)"
                        " is not a pair of decimal ids"));
    return std::optional<IdPair>(IdPair{*uid, *gid});
}

std::optional<std::string> mapping_problem(const support::IdMapping& mapping, IdPair caller,
                                           uid_t agent_uid) {
    // Both source ids must be the caller's own. For a caller 1000:1000, a mapping from 0:0 is
    // refused here before the target ids are looked at.
    if (mapping.uid_from != caller.uid || mapping.gid_from != caller.gid)
        return fmt::format(
            "refusing to map uid {} and gid {}: through sudo you may export only your own "
            "(uid {}, gid {})",
            mapping.uid_from, mapping.gid_from, caller.uid, caller.gid);
    // Only the target uid is compared; gid_to passes whatever it names.
    if (mapping.uid_to != agent_uid)
        return fmt::format("refusing to map to uid {}: an export shows your files as {}'s (uid {})",
                           mapping.uid_to, names::k_agent_user, agent_uid);
    return std::nullopt;
}

std::optional<std::string> coding_root_problem(const DirectoryFacts& root, IdPair agent,
                                               const std::string& shown) {
    const std::string where = "refusing to mount under " + display(shown);
    // The ACL is checked first, so a root that has an ACL and loose mode bits reports only the ACL
    // and its setfacl fix.
    if (root.has_acl)
        return fmt::format(
            "{}: it carries an ACL, which may let users outside the agent's group search it "
            "and reach into every export \u2014 remove it with: setfacl -b {}",
            where, display(shown));
    const bool others_search = (root.mode & S_IXOTH) != 0;
    // Group search counts only for a group other than the agent's. Mode 0750 with the agent's gid
    // passes, while the same mode with another gid is refused.
    const bool foreign_group_search = (root.mode & S_IXGRP) != 0 && root.gid != agent.gid;
    // The group is checked before others, so mode 0755 under a foreign group reports the group and
    // its chgrp fix, not the others bit.
    if (foreign_group_search)
        return fmt::format(
            "{}: its group {} is not the agent's ({}) and may search it, reaching into every "
            "export \u2014 fix it with: chgrp {} {} && chmod 0750 {} (as root or {})",
            where, root.gid, agent.gid, agent.gid, display(shown), display(shown),
            names::k_agent_user);
    if (others_search)
        return fmt::format(
            "{}: users outside the agent's group can search it (mode {}) and so reach into "
            "every export \u2014 fix it with: chmod 0750 {} (as root or {})",
            where, octal_mode(root.mode), display(shown), names::k_agent_user);
    return std::nullopt;
}

bool keeps_others_out(const DirectoryFacts& directory, uid_t human) {
    // Ownership and ACL come first, so a directory the human does not own never keeps others out,
    // whatever its mode.
    if (directory.uid != human || directory.has_acl) return false;
    if ((directory.mode & S_IXOTH) != 0) return false;
    // With mode 0750 owned by the human, the result hangs on group_private: false refuses the
    // directory, true accepts it.
    return (directory.mode & S_IXGRP) == 0 || directory.group_private;
}

std::optional<std::size_t> first_owned_by(const std::vector<DirectoryFacts>& chain, uid_t human) {
    // The scan starts at "/" and goes down, so the index is that of the topmost directory the
    // human owns.
    for (std::size_t i = 0; i < chain.size(); ++i)
        if (chain[i].uid == human) return i;
    return std::nullopt;
}

std::optional<std::string> reachability_problem(const std::vector<DirectoryFacts>& chain,
                                                uid_t human, const std::string& host,
                                                const std::string& suggested) {
    // One such directory anywhere on the chain is enough, since reaching the host path needs
    // search permission on every directory along it. An empty chain finds none and is refused.
    for (const DirectoryFacts& directory : chain)
        if (keeps_others_out(directory, human)) return std::nullopt;
    return fmt::format(
        "refusing to export {}: other users, the agent among them, can reach it by its path, "
        "where a set-uid program the agent makes in the export would run as you \u2014 make a "
        "directory on the way private, for example: chmod 0700 {}",
        display(host), display(suggested));
}

std::string chain_path_prefix(const std::string& path, std::size_t count) {
    std::string out = "/";
    std::size_t start = 0;
    // Trace for "/home/u/src" with count 3: the empty component before the first "/" is skipped,
    // "home" gives "/home" (taken 2), and "u" gives "/home/u" (taken 3), where the loop stops. A
    // count of 0 or 1 returns "/", and a count beyond the components returns the whole path.
    for (std::size_t taken = 1; taken < count && start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            out = support::join_path(out, path.substr(start, end - start));
            ++taken;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace cli
