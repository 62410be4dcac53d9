// quarro __unmount-export [-l] <agent-side path>: the root step that removes
// an export's mount, which `quarro` runs on itself through sudo.
//
// umount(8) would resolve the path and follow every link on it; the coding
// root is the agent's, so while quarro looks at the mount table and waits
// for a busy export's holders, the agent could swap the coding root for a
// link and have root detach a mount of the same name anywhere (an export
// named "dev" becomes /dev). The parent is therefore opened without following
// any link, and the final name is unmounted relative to that directory
// without following a link there either.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "cli/commands.hpp"
#include "cli/open_without_links.hpp"
#include "cli/output.hpp"
#include "cli/path_bytes.hpp"

namespace cli {
namespace {

support::Result<void, Stop> unmount_export_as_root(const UnmountExportRequest& request) {
    const std::string target = join_path(request.parent, request.name);
    auto parent = open_directory_without_links(AT_FDCWD, request.parent);
    if (!parent)
        return support::fail(
            stop_with("could not open " + display(request.parent) +
                      " without following symbolic links: " + parent.error().message()));
    // This process ends right after the unmount: its working directory may
    // as well be the opened parent, which makes the name relative to it.
    if (::fchdir(parent->get()) != 0)
        return support::fail(stop_with("could not enter " + display(request.parent) + ": " +
                                       support::last_os_error().message()));
    const int flags = UMOUNT_NOFOLLOW | (request.lazy ? MNT_DETACH : 0);
    if (::umount2(request.name.c_str(), flags) != 0) {
        // EINVAL: nothing is mounted there (a link there counts as nothing).
        const std::string reason =
            errno == EINVAL ? "not a mount point" : support::last_os_error().message();
        return support::fail(stop_with("could not unmount " + display(target) + ": " + reason));
    }
    return {};
}

}  // namespace

int run_unmount_export(const UnmountExportRequest& request) {
    return report(unmount_export_as_root(request));
}

}  // namespace cli
