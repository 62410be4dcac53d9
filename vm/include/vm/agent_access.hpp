// What quarro vm keeps in the agent's home so the agent can `ssh vm-<id>` and
// `ssh vm`: the per-run key, host key and status, the summary of ready runs
// and the managed blocks of ~/.ssh/config.
//
// The agent's home belongs to the agent, the party these guests are built to
// contain, so nothing here acts in it as root: a root `install` or `cat` there
// would follow whatever symbolic links the agent left in the way (its
// .ssh/config pointing at /etc/shadow, its .ssh/opencode-vm at /root). Every
// command in the home runs as the agent (sudo -n -u <agent_user>), detached
// from the human's terminal (command.hpp): the agent can take over any
// process of its own uid, so such a process must hold nothing of the human's.
// Texts and the run's key reach these commands on their standard input
// (install ... /dev/stdin <target>), never through a file the agent would
// have to be able to read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vm/command.hpp"
#include "vm/error.hpp"
#include "vm/record.hpp"
#include "vm/runner.hpp"
#include "vm/settings.hpp"
#include "vm/ssh_config.hpp"

namespace vm {

// The largest ssh config of the agent's that quarro vm reads and rewrites.
inline constexpr std::size_t k_agent_config_limit = 1024 * 1024;

// program args, run as the agent account (sudo -n -u <agent_user>), detached.
Command as_agent(const VmSettings& settings, std::string program, std::vector<std::string> args);

// agent_home/.ssh/config, agent_vm_dir/status
std::string agent_config_path(const VmSettings& settings);
std::string agent_summary_path(const VmSettings& settings);

// The agent's current ssh config: empty when it is not a regular file (test -f
// as the agent); otherwise read as the agent, through one descriptor opened
// without following a link, at most k_agent_config_limit + 1 bytes (dd
// iflag=nofollow). A longer file is refused ("<path> is larger than 1 MiB;
// quarro vm does not rewrite it — shorten it"); a failed read is the error.
VmResult<std::string> read_agent_config(CommandRunner& runner, const VmSettings& settings);

// Installs the config and the summary (mode 0600 and 0644) from their texts,
// or removes each file when its text is blank. Every command goes through
// run_step_command; the first failure ends it.
VmResult<void> install_agent_files(CommandRunner& runner, const VmSettings& settings,
                                   const SshConfigTexts& texts);

// A run's directory below agent_vm_dir with a copy of the run's key (read
// from the human's `key`) and the scanned host keys. Real mode only; the
// caller has validated sudo.
VmResult<void> add_run_files(CommandRunner& runner, const VmSettings& settings, std::string_view id,
                             const std::string& key, const std::string& known_hosts);

// The per-run status of `record`, installed.
VmResult<void> add_run_status(CommandRunner& runner, const VmSettings& settings,
                              const RunRecord& record);

// rm -rf -- agent_vm_dir/<id>, as the agent.
VmResult<void> remove_run_files(CommandRunner& runner, const VmSettings& settings,
                                std::string_view id);

// rm -f of agent_vm_dir/id_ed25519 and agent_vm_dir/known_hosts, files an
// earlier layout kept; the first failure ends it.
VmResult<void> remove_legacy_files(CommandRunner& runner, const VmSettings& settings);

}  // namespace vm
