// The steps of `quarro vm up` that are neither templates nor the base image.
// Each takes the run's context and the host, and fails with the messages up
// prints.
#pragma once

#include <string_view>
#include <vector>

#include "vm/error.hpp"
#include "vm/host.hpp"
#include "vm/up_context.hpp"

namespace vm {

// The programs up needs, each with the hint shown when it is missing.
struct RequiredProgram {
    std::string_view name;
    std::string_view hint;
};
const std::vector<RequiredProgram>& required_programs();

// 1: host checks (through Host::check_failed), conflicts with earlier runs,
// the choice of the ssh port and libvirt (Host::check_libvirt).
VmResult<void> preflight_step(UpContext& context, Host& host);
// 2: the record in phase "starting".
VmResult<void> reserve_step(UpContext& context, Host& host);
// 3: root, images_dir and runs_dir.
VmResult<void> host_directories_step(UpContext& context, Host& host);
// 5: the run's key pair in the user's key directory.
VmResult<void> ssh_key_step(UpContext& context, Host& host);
// 7: run directory, seed, disk overlay and meta file.
VmResult<void> run_directory_step(UpContext& context, Host& host);
// The meta file of the run (its port among the values), written and
// installed into the run directory (mode 0600).
VmResult<void> install_meta_env(UpContext& context, Host& host);
// 9: install, define and start the domain; check that it runs. When the
// start fails because the ssh port was taken in the meantime (passt cannot
// bind it), the next free port of the range is tried, up to three ports in
// all; a requested --port is not changed.
VmResult<void> start_domain_step(UpContext& context, Host& host);
// 10: wait for the guest's ssh, then for cloud-init.
VmResult<void> wait_for_ssh_step(UpContext& context, Host& host);
// 11: host key, the agent's files, the record "ready", ssh config, last-id.
VmResult<void> agent_access_step(UpContext& context, Host& host);

// What a failed boot leaves to look at: the domain's state (virsh domstate
// output as it came) and the last 30 lines of serial.log, on standard error.
void show_serial_log_tail(UpContext& context, Host& host);

}  // namespace vm
