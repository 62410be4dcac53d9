// quarro unmount [project]: find the export meant, unmount it through sudo,
// and when it is busy say who holds it and fall back to a lazy unmount.
#include <unistd.h>

#include <cstdio>

#include "cli/busy_holders.hpp"
#include "cli/commands.hpp"
#include "cli/export_lookup.hpp"
#include "cli/export_path.hpp"
#include "cli/mount_points.hpp"
#include "cli/output.hpp"
#include "cli/own_executable.hpp"
#include "cli/path_bytes.hpp"
#include "cli/run_step.hpp"
#include "cli/server_sidecar.hpp"
#include "cli/unmount_export.hpp"
#include "policy/canonical_path.hpp"

namespace cli {
namespace {

// The holder lines, through sudo so that every process can be seen; in this
// process, as the human, when our own program cannot be located.
void show_busy_holders(const std::string& target) {
    auto exe = own_executable();
    if (exe) {
        // Its outcome, a failure to start included, changes nothing.
        (void)run_step(inherited_command({"sudo", *exe, "__busy-holders", target}));
        return;
    }
    warn("quarro: could not locate the quarro binary: " + exe.error().message());
    flush_output();
    FdSink out(STDOUT_FILENO);
    if (scan_busy_holders(target, out)) (void)out.flush();
}

int unmount_target(const std::string& target) {
    const std::string shown = display(target);
    if (!is_mount_point(target)) {
        say("quarro: nothing mounted at " + shown);
        return k_exit_success;
    }
    say("quarro: unmounting " + shown);
    auto unmounted = unmount_export(target, Lazy::no);
    if (unmounted) {
        say("quarro: unmounted " + shown);
        return k_exit_success;
    }
    // Whatever the reason, sudo or the unmount step has said it; treat it as busy.
    warn_raw(unmounted.error().message);
    warn("quarro: " + shown + " is busy \u2014 still referenced by:");
    show_busy_holders(target);
    warn("quarro: falling back to a lazy unmount (umount -l)");
    auto detached = unmount_export(target, Lazy::yes);
    if (!detached) {
        warn_raw(detached.error().message);
        warn("quarro: lazy unmount failed too \u2014 nothing changed");
        return k_exit_failure;
    }
    warn("quarro: lazy-unmounted. NOTE: `umount -l` only detaches the mount from the");
    warn("quarro: namespace \u2014 any process listed above keeps the OLD, detached mount,");
    warn("quarro: including its idmap. Re-run `quarro` for a fresh export, but quit or");
    warn("quarro: restart those processes first, or the session will keep using the stale");
    warn("quarro: mount (an old idmap keeps failing file creation with EOVERFLOW).");
    return k_exit_success;
}

}  // namespace

int run_unmount(const std::optional<std::string>& project) {
    auto sidecar = read_server_sidecar();
    if (!sidecar) return report(pointing_at_doctor(sidecar.error()));
    const std::string& root = sidecar->fields.projects_root;
    if (project) {
        const auto target = find_unmount_target(root, *project);
        if (!target)
            return report(stop_with("no open project matches `" + display(*project) +
                                    "` \u2014 `quarro list` shows the open ones"));
        return unmount_target(*target);
    }
    auto here = policy::canonicalize(".");
    if (!here)
        return report(
            stop_with("could not resolve the current directory: " + here.error().message()));
    if (auto target = find_export_for_directory(root, *here)) return unmount_target(*target);
    if (auto target = find_moved_export(root, *here, *here)) return unmount_target(*target);
    // Where this directory would be exported; normally nothing is mounted there.
    return unmount_target(choose_export_path(root, *here).agent_side_path);
}

}  // namespace cli
