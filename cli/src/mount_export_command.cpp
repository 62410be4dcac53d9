// quarro __mount-export <host directory> <agent-side path> <idmap option>:
// the root step of an export, which `quarro` runs on itself through sudo.
//
// The coding root belongs to the agent, and the host directory may lie inside
// another export the agent can change, so any component of either path may
// become a symbolic link at any moment (a rename swaps a directory and a link
// atomically). Every path is therefore opened from "/" without following a
// single link, and the mount is made between the descriptors: what was opened
// is what gets mounted, wherever a link points meanwhile.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "cli/commands.hpp"
#include "cli/open_without_links.hpp"
#include "cli/output.hpp"
#include "cli/path_bytes.hpp"
#include "support/idmapped_mount.hpp"

namespace cli {
namespace {

// A path opened without following any link; a link on the way is ELOOP.
support::Result<support::UniqueFd, Stop> open_directory(int base_fd, const std::string& path,
                                                        const std::string& shown) {
    auto opened = open_directory_without_links(base_fd, path);
    if (!opened)
        return support::fail(
            stop_with("could not open " + display(shown) +
                      " without following symbolic links: " + opened.error().message()));
    return std::move(*opened);
}

support::Result<void, Stop> mount_export_as_root(const MountExportRequest& request) {
    const std::string target = join_path(request.target_parent, request.target_name);
    // quarro resolved the host directory to a path without links: a link
    // found now means that someone changed it since. Opened first, so that a
    // refused source leaves no mount point behind.
    TRY_ASSIGN(const support::UniqueFd source,
               open_directory(AT_FDCWD, request.host_directory, request.host_directory));
    TRY_ASSIGN(const support::UniqueFd parent,
               open_directory(AT_FDCWD, request.target_parent, request.target_parent));
    // The mount point, as `mkdir -p` made it; one that exists already (even
    // as a link, which is refused next) is fine.
    if (::mkdirat(parent.get(), request.target_name.c_str(), 0755) != 0 && errno != EEXIST)
        return support::fail(stop_with("could not create " + display(target) + ": " +
                                       support::last_os_error().message()));
    TRY_ASSIGN(const support::UniqueFd mount_point,
               open_directory(parent.get(), request.target_name, target));
    auto user_namespace = support::mapped_user_namespace(request.mapping);
    if (!user_namespace) return support::fail(stop_with(user_namespace.error()));
    auto attached =
        support::attach_idmapped_bind(source.get(), mount_point.get(), user_namespace->get(),
                                      display(request.host_directory), display(target));
    if (!attached) return support::fail(stop_with(attached.error()));
    return {};
}

}  // namespace

int run_mount_export(const MountExportRequest& request) {
    return report(mount_export_as_root(request));
}

}  // namespace cli
