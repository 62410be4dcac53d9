// quarro __bridge-dir <directory> <owner uid> <gid>: the root step that makes
// a bridge directory (or puts one right) with exactly that owner, group and
// mode 0750, as `install -d -m 0750 -o <owner> -g <gid>` would.
//
// Only the two kinds of bridge directory are made: <coding root>/.bridges,
// root's, and <coding root>/.bridges/<uid>, owned by that uid, which a caller
// through sudo may make only for their own uid. The coding root is the
// machine's (compiled in), never one the agent names.
//
// The coding root belongs to the agent, which can swap a directory and a
// symbolic link there at any moment; install follows such a link and would
// give whatever directory it points to the new owner, group and mode. Here
// the coding root is opened from "/" without following a single link, and
// everything below it is reached and changed through descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "cli/account_facts.hpp"
#include "cli/commands.hpp"
#include "cli/export_path.hpp"
#include "cli/open_without_links.hpp"
#include "cli/path_bytes.hpp"
#include "names/shared_names.hpp"
#include "support/path.hpp"

namespace cli {
namespace {

constexpr mode_t k_bridge_dir_mode = 0750;

Stop failed(const std::string& what, const std::string& path, const support::OsError& error) {
    return stop_with("could not " + what + " " + display(path) + ": " + error.message());
}

// The directory that holds the requested one, reached from the coding root's
// descriptor: the coding root itself for .bridges, .bridges (which must be
// root's) for a human's directory.
support::Result<support::UniqueFd, Stop> open_parent(const BridgeDirRequest& request,
                                                     const std::string& top) {
    const auto agent = agent_account_ids();
    if (!agent) return support::fail(stop_with(agent.error()));
    auto coding_root = open_coding_root(agent->uid);
    if (!coding_root) return support::fail(stop_with(coding_root.error()));
    if (request.parent != top) return std::move(coding_root->fd);
    auto parent = open_directory_without_links(coding_root->fd.get(), names::k_bridges_name);
    if (!parent)
        return support::fail(
            failed("open", top + " without following symbolic links", parent.error()));
    struct stat status {};
    if (::fstat(parent->get(), &status) != 0)
        return support::fail(failed("read the status of", top, support::last_os_error()));
    if (status.st_uid != 0)
        return support::fail(stop_with("refusing to make a bridge directory in " + top +
                                       ": it belongs to uid " + std::to_string(status.st_uid) +
                                       ", not to root"));
    return std::move(*parent);
}

// Why this bridge directory may not be made for this caller; absent when it may.
std::optional<std::string> request_problem(const BridgeDirRequest& request,
                                           const std::optional<IdPair>& caller,
                                           const std::string& root, const std::string& top) {
    const std::string path = support::join_path(request.parent, request.name);
    const bool is_top = request.parent == root && request.name == names::k_bridges_name;
    const bool is_human_dir =
        request.parent == top && request.name == std::to_string(request.owner);
    if (!is_top && !is_human_dir)
        return "refusing to make " + display(path) + ": the bridge directories are " + top +
               " and " + top + "/<uid>, owned by that uid";
    if (is_top && request.owner != 0)
        return "refusing to give " + top + " to uid " + std::to_string(request.owner) +
               ": it belongs to root";
    if (is_human_dir && caller && request.owner != caller->uid)
        return "refusing to make " + display(path) +
               ": through sudo you may make only your own bridge directory (uid " +
               std::to_string(caller->uid) + ")";
    return std::nullopt;
}

support::Result<void, Stop> make_bridge_dir(const BridgeDirRequest& request) {
    const std::string path = support::join_path(request.parent, request.name);
    const std::string root(names::k_coding_root);
    const std::string top = support::join_path(root, names::k_bridges_name);
    auto caller = sudo_caller();
    if (!caller) return support::fail(stop_with(caller.error()));
    if (auto problem = request_problem(request, *caller, root, top))
        return support::fail(stop_with(*problem));
    TRY_ASSIGN(const support::UniqueFd parent, open_parent(request, top));
    // Made private first; the owner, group and mode follow through the
    // descriptor. One that exists already (even as a link, refused next) is
    // put right instead.
    if (::mkdirat(parent.get(), request.name.c_str(), 0700) != 0 && errno != EEXIST)
        return support::fail(failed("create", path, support::last_os_error()));
    auto directory =
        open_directory_without_links(parent.get(), request.name, DirectoryAccess::read);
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
