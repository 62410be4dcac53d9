// quarro __unmount-export [-l] <agent-side path>: the root step that removes
// an export's mount, which `quarro` runs on itself through sudo.
//
// umount(8) would resolve the path and follow every link on it, and the
// directories on the way are the agent's: while quarro looks at the mount
// table and waits for a busy export's holders, the agent could swap one for
// a link and have root detach a mount of the same name anywhere (an export
// named "dev" becomes /dev). It may also have moved the export, renaming the
// coding root or a directory above the mount, so the path alone does not say
// what the mount is. The step therefore
//   1. opens the parent without following any link, and the final name below
//      it the same way, as descriptors;
//   2. checks on those descriptors that the name is the root of a mount that
//      shows a directory of the invoking human (SUDO_UID; anyone's for root
//      itself) as the agent's: an export, wherever it now is;
//   3. unmounts exactly that mount. A lazy unmount goes through the
//      descriptor itself (/proc/self/fd/N names the mount it holds, not a
//      path). A plain unmount cannot: an open descriptor makes the mount busy.
//      It names the mount relative to the opened parent, not following a link
//      there, right after checking that the name still leads to the checked
//      mount, and afterwards checks that this mount is the one gone.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "cli/account_facts.hpp"
#include "cli/agent_account.hpp"
#include "cli/commands.hpp"
#include "cli/export_root.hpp"
#include "cli/open_without_links.hpp"
#include "cli/output.hpp"
#include "cli/path_bytes.hpp"
#include "names/shared_names.hpp"
#include "policy/mount_table.hpp"
#include "support/file.hpp"
#include "support/path.hpp"

namespace cli {
namespace {

std::string umount_reason(int code) {
    // EINVAL: nothing is mounted there (a link there counts as nothing).
    return code == EINVAL ? "not a mount point" : support::OsError{code}.message();
}

support::Result<ExportOwners, Stop> export_owners() {
    auto caller = sudo_caller();
    if (!caller) return support::fail(stop_with(caller.error()));
    auto agent = resolve_agent_uid();
    if (!agent) return support::fail(agent.error());
    std::optional<uid_t> human;
    if (*caller) human = (*caller)->uid;
    return ExportOwners{human, *agent};
}

support::Result<void, Stop> unmount_export_as_root(const UnmountExportRequest& request) {
    const std::string target = support::join_path(request.parent, request.name);
    const auto refused = [&](const std::string& reason) {
        return support::fail(stop_with("could not unmount " + display(target) + ": " + reason));
    };
    auto owners = export_owners();
    if (!owners) return support::fail(owners.error());
    auto parent = open_directory_without_links(AT_FDCWD, request.parent);
    if (!parent)
        return support::fail(
            stop_with("could not open " + display(request.parent) +
                      " without following symbolic links: " + parent.error().message()));
    auto root = open_directory_without_links(parent->get(), request.name);
    // A link there (ELOOP) is nothing mounted, as umount2 would say.
    if (!root)
        return refused(root.error().code == ELOOP ? "not a mount point" : root.error().message());
    auto entries = policy::read_mount_table_bytes(policy::k_self_mountinfo);
    if (!entries) return refused("could not read the mount table: " + entries.error().message());
    auto verified =
        verify_export_root(parent->get(), root->get(), *entries, names::k_coding_root, *owners);
    if (!verified) return refused(verified.error());
    auto mount_id = mount_id_of(root->get());
    if (!mount_id) return refused(mount_id.error().message());

    if (request.lazy) {
        const std::string held = "/proc/self/fd/" + std::to_string(root->get());
        if (::umount2(held.c_str(), MNT_DETACH) != 0) return refused(umount_reason(errno));
        return {};
    }
    // This process ends right after the unmount: its working directory may
    // as well be the opened parent, which makes the name relative to it.
    if (::fchdir(parent->get()) != 0)
        return refused("could not enter its directory: " + support::last_os_error().message());
    *root = support::UniqueFd();
    auto again = open_directory_without_links(parent->get(), request.name);
    auto again_id =
        again ? mount_id_of(again->get())
              : support::Result<std::uint64_t, support::OsError>(support::fail(again.error()));
    if (!again_id || *again_id != *mount_id)
        return refused("it changed while it was being unmounted \u2014 nothing unmounted");
    *again = support::UniqueFd();
    if (::umount2(request.name.c_str(), UMOUNT_NOFOLLOW) != 0) return refused(umount_reason(errno));
    auto table = policy::read_mount_table_bytes(policy::k_self_mountinfo);
    if (table && mount_id_listed(*table, *mount_id))
        return refused(
            "another mount took its place while it was being unmounted and was "
            "unmounted instead");
    return {};
}

}  // namespace

int run_unmount_export(const UnmountExportRequest& request) {
    return report(unmount_export_as_root(request));
}

}  // namespace cli
