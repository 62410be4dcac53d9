// quarro __bridge-dir <directory> <owner uid> <gid>: the root step that makes
// a bridge directory (or puts one right) with exactly that owner, group and
// mode 0750, as `install -d -m 0750 -o <owner> -g <gid>` would.
//
// The coding root belongs to the agent, which can swap a directory and a
// symbolic link there at any moment; install follows such a link and would
// give whatever directory it points to the new owner, group and mode. Here
// the directory is opened from "/" without following a single link and
// changed through its descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/commands.hpp"
#include "cli/open_without_links.hpp"
#include "cli/path_bytes.hpp"

namespace cli {
namespace {

constexpr mode_t k_bridge_dir_mode = 0750;

Stop failed(const std::string& what, const std::string& path, const support::OsError& error) {
    return stop_with("could not " + what + " " + display(path) + ": " + error.message());
}

support::Result<void, Stop> make_bridge_dir(const BridgeDirRequest& request) {
    const std::string path = join_path(request.parent, request.name);
    auto parent = open_directory_without_links(AT_FDCWD, request.parent);
    if (!parent)
        return support::fail(
            failed("open", request.parent + " without following symbolic links", parent.error()));
    // Made private first; the owner, group and mode follow through the
    // descriptor. One that exists already (even as a link, refused next) is
    // put right instead.
    if (::mkdirat(parent->get(), request.name.c_str(), 0700) != 0 && errno != EEXIST)
        return support::fail(failed("create", path, support::last_os_error()));
    auto directory =
        open_directory_without_links(parent->get(), request.name, DirectoryAccess::read);
    if (!directory)
        return support::fail(
            failed("open", path + " without following symbolic links", directory.error()));
    // A directory someone else made there (the agent owns the coding root and
    // can make its own .bridges tree) may hold links and files planted for
    // the human to write through; it is refused, not adopted. One that root
    // made (just now, or the top directory earlier) or that already belongs
    // to the owner is put right.
    struct stat status {};
    if (::fstat(directory->get(), &status) != 0)
        return support::fail(failed("read the status of", path, support::last_os_error()));
    if (status.st_uid != 0 && status.st_uid != request.owner)
        return support::fail(stop_with("refusing to take over " + display(path) +
                                       ": it belongs to uid " + std::to_string(status.st_uid)));
    if (::fchown(directory->get(), request.owner, request.group) != 0)
        return support::fail(failed("change the owner of", path, support::last_os_error()));
    if (::fchmod(directory->get(), k_bridge_dir_mode) != 0)
        return support::fail(failed("change the mode of", path, support::last_os_error()));
    return {};
}

}  // namespace

int run_bridge_dir(const BridgeDirRequest& request) {
    return report(make_bridge_dir(request));
}

}  // namespace cli
