// The commands of `quarro`. Each one is the top of its own work: it prints its
// results and diagnostics and returns the exit status (or replaces the process).
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace cli {

// quarro [--bridge]: export the current directory and open the chat.
int run_export(BridgeMode bridge, OriginAcceptance acceptance);

// quarro list.
int run_list();

// quarro unmount [project].
int run_unmount(const std::optional<std::string>& project);

// quarro __busy-holders <target>.
int run_busy_holders(const std::string& target);

// quarro __mount-export <host directory> <agent-side path> <idmap option>,
// run as root: the export's mount point and its idmapped bind mount.
int run_mount_export(const MountExportRequest& request);

// quarro __bridge-dir <directory> <owner uid> <gid>, run as root: a bridge
// directory with that owner and group and mode 0750.
int run_bridge_dir(const BridgeDirRequest& request);

// quarro __unmount-export [-l] <agent-side path>, run as root: the export's
// mount removed (detached when lazy) without following a link to find it.
int run_unmount_export(const UnmountExportRequest& request);

// quarro doctor [--json]: checks every precondition, read-only, and reports
// each problem with its fix; 0 when nothing failed, else 1.
int run_doctor(DoctorFormat format);

// quarro vm ...: exec the VM manager.
int run_vm(const std::vector<std::string>& args);

// quarro opencode ...: exec the OpenCode CLI as the agent.
int run_opencode(const std::vector<std::string>& args);

// Writes the Stop's message on standard error and gives its status.
int report(const Stop& stop);

// The exit status of a step that ends the program: success, or its Stop reported.
int report(const support::Result<void, Stop>& outcome);

}  // namespace cli
