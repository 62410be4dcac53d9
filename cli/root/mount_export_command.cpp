// quarro __mount-export <host directory> <agent-side path> <idmap option>:
// the root step of an export, which `quarro` runs on itself through sudo.
//
// Nothing the agent writes decides where or what root mounts. The target must
// be a name directly below the machine's coding root (compiled in, never the
// sidecar's), which is opened without following links and checked through its
// descriptor; a caller through sudo may map only their own ids to the agent's,
// and export only a directory of their own that no other user can reach by
// its path (files the agent makes there are stored as the human's, set-uid
// programs included).
//
// The coding root belongs to the agent, and the host directory may lie inside
// another export the agent can change, so any component of either path may
// become a symbolic link at any moment (a rename swaps a directory and a link
// atomically). Every path is therefore opened from "/" without following a
// single link, and the mount is made between the descriptors: what was opened
// is what gets mounted, wherever a link points meanwhile. The agent can still
// exchange the opened mount point with another name (worktrees, say) before
// the mount lands; once mounted it can no longer be renamed, so the step then
// checks that the name it was asked for shows the export and that no
// reserved name does, and detaches the mount otherwise.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "cli/account_facts.hpp"
#include "cli/commands.hpp"
#include "cli/export_path.hpp"
#include "cli/open_without_links.hpp"
#include "cli/output.hpp"
#include "cli/path_bytes.hpp"
#include "cli/root_step_rules.hpp"
#include "names/shared_names.hpp"
#include "support/idmapped_mount.hpp"
#include "support/path.hpp"

namespace cli {
namespace {

// The host directory, opened component by component without following a
// link, with the facts of every directory on the way.
struct Source {
    support::UniqueFd fd;
    struct stat status {};
    std::vector<DirectoryFacts> chain;
};

support::Result<Source, Stop> open_source(const std::string& host, uid_t human) {
    Source source;
    const DirectoryVisitor collect = [&](int fd, const struct stat& status) {
        source.chain.push_back(directory_facts(fd, status, human));
        source.status = status;
        return support::Result<void, support::OsError>();
    };
    auto opened = open_by_walk(AT_FDCWD, host, DirectoryAccess::path_only, collect);
    if (!opened)
        return support::fail(
            stop_with("could not open " + display(host) +
                      " without following symbolic links: " + opened.error().message()));
    source.fd = std::move(*opened);
    return source;
}

// Whether `name` in the directory `dir` is the file with `expected`'s device
// and inode.
bool shows(int dir, std::string_view name, const struct stat& expected) {
    struct stat status;
    return ::fstatat(dir, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           status.st_dev == expected.st_dev && status.st_ino == expected.st_ino;
}

// The attached mount must show at the name it was asked for and at no
// reserved name; otherwise it is detached through its own descriptor.
support::Result<void, Stop> confirm_in_place(int root_fd, const MountExportRequest& request,
                                             const struct stat& source, int tree,
                                             const std::string& target) {
    if (shows(root_fd, request.target_name, source) &&
        !shows(root_fd, names::k_bridges_name, source) &&
        !shows(root_fd, names::k_worktrees_name, source))
        return {};
    const std::string own_root = "/proc/self/fd/" + std::to_string(tree);
    const bool detached = ::umount2(own_root.c_str(), MNT_DETACH) == 0;
    return support::fail(stop_with(
        "the mount point " + display(target) +
        " was exchanged for another directory while it was being mounted \u2014 " +
        (detached ? std::string("unmounted it again, nothing is exported")
                  : "and detaching the mount failed: " + support::last_os_error().message())));
}

support::Result<void, Stop> mount_export_as_root(const MountExportRequest& request) {
    auto caller = sudo_caller();
    if (!caller) return support::fail(stop_with(caller.error()));
    const auto agent = agent_account_ids();
    if (!agent) return support::fail(stop_with(agent.error()));
    const std::string root(names::k_coding_root);
    const std::string target = support::join_path(request.target_parent, request.target_name);
    if (request.target_parent != root)
        return support::fail(stop_with("refusing to mount on " + display(target) +
                                       ": exports go directly below the coding root " + root));
    if (request.target_name == names::k_bridges_name ||
        request.target_name == names::k_worktrees_name)
        return support::fail(
            stop_with("refusing to mount on " + display(target) + ": the name is reserved"));
    if (*caller)
        if (auto problem = mapping_problem(request.mapping, **caller, agent->uid))
            return support::fail(stop_with(*problem));
    const uid_t human = *caller ? (*caller)->uid : request.mapping.uid_from;

    // quarro resolved the host directory to a path without links: a link
    // found now means that someone changed it since. Opened first, so that a
    // refused source leaves no mount point behind.
    TRY_ASSIGN(const Source source, open_source(request.host_directory, human));
    if (*caller && source.status.st_uid != (*caller)->uid)
        return support::fail(stop_with("refusing to export " + display(request.host_directory) +
                                       ": it belongs to uid " +
                                       std::to_string(source.status.st_uid) + ", not to you (uid " +
                                       std::to_string((*caller)->uid) + ")"));
    const auto owned = first_owned_by(source.chain, human);
    const std::string suggested =
        owned ? chain_path_prefix(request.host_directory, *owned + 1) : request.host_directory;
    if (auto problem = reachability_problem(source.chain, human, request.host_directory, suggested))
        return support::fail(stop_with(*problem));

    auto coding_root = open_coding_root(agent->uid);
    if (!coding_root) return support::fail(stop_with(coding_root.error()));
    const int root_fd = coding_root->fd.get();
    if (auto problem =
            coding_root_problem(directory_facts(root_fd, coding_root->status, human), *agent, root))
        return support::fail(stop_with(*problem));

    // The mount point, as `mkdir -p` made it; one that exists already (even
    // as a link, which is refused next) is fine.
    if (::mkdirat(root_fd, request.target_name.c_str(), 0755) != 0 && errno != EEXIST)
        return support::fail(stop_with("could not create " + display(target) + ": " +
                                       support::last_os_error().message()));
    auto mount_point = open_directory_without_links(root_fd, request.target_name);
    if (!mount_point)
        return support::fail(
            stop_with("could not open " + display(target) +
                      " without following symbolic links: " + mount_point.error().message()));
    auto user_namespace = support::mapped_user_namespace(request.mapping);
    if (!user_namespace) return support::fail(stop_with(user_namespace.error()));
    auto attached =
        support::attach_idmapped_bind(source.fd.get(), mount_point->get(), user_namespace->get(),
                                      display(request.host_directory), display(target));
    if (!attached) return support::fail(stop_with(attached.error()));
    return confirm_in_place(root_fd, request, source.status, attached->get(), target);
}

}  // namespace

int run_mount_export(const MountExportRequest& request) {
    return report(mount_export_as_root(request));
}

}  // namespace cli
