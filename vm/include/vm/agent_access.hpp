// What quarro vm keeps in the agent's home so the agent can `ssh vm-<id>` and
// `ssh vm`: the per-run key, host key and status, the summary of ready runs
// and the managed blocks of ~/.ssh/config.
//
// The agent's home belongs to the agent, the party these guests are built to
// contain, so nothing here acts in it as root: a root `install` or `cat` there
// would follow whatever symbolic links the agent left in the way (its
// .ssh/config pointing at /etc/shadow, its .ssh/opencode-vm at /root). Every
// command in the home runs as the agent (sudo -u <agent_user>), from files
// staged where the agent can read them; only the run's private key, which the
// human keeps to themselves, is handed over by a root install into the
// human's own staging directory.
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
#include "vm/work_dir.hpp"

namespace vm {

// program args, run as the agent account (sudo -u <agent_user>).
Command as_agent(const VmSettings& settings, std::string program, std::vector<std::string> args);

// A directory below the working directory that the agent can read files from
// but not list: the working directory becomes 0711 and the stage, named
// "agent-" and 24 random alphanumerics, 0711. Files written there are made
// 0644. Error: "create <path>" with the system error as cause.
VmResult<std::string> prepare_agent_stage(const WorkDir& work);

// agent_home/.ssh/config, agent_vm_dir/status
std::string agent_config_path(const VmSettings& settings);
std::string agent_summary_path(const VmSettings& settings);

// The agent's current ssh config: empty when it is not a regular file (test -f
// as the agent); otherwise cat as the agent, whose failure is the error.
VmResult<std::string> read_agent_config(CommandRunner& runner, const VmSettings& settings);

// Installs the config and the summary (mode 0600 and 0644, owned by the
// agent) from the stage, or removes each file when its text is blank. Every
// command goes through run_step_command; the first failure ends it.
VmResult<void> install_agent_files(CommandRunner& runner, const VmSettings& settings,
                                   const SshConfigTexts& texts, const std::string& stage);

// A run's directory below agent_vm_dir with its key copy and host keys
// (stage/known_hosts, written by the caller). Real mode only; the caller has
// validated sudo.
VmResult<void> add_run_files(CommandRunner& runner, const VmSettings& settings, std::string_view id,
                             const std::string& key, const std::string& stage);

// The per-run status of `record`, written to stage/run-status and installed.
VmResult<void> add_run_status(CommandRunner& runner, const VmSettings& settings,
                              const RunRecord& record, const std::string& stage);

// rm -rf -- agent_vm_dir/<id>, as the agent.
VmResult<void> remove_run_files(CommandRunner& runner, const VmSettings& settings,
                                std::string_view id);

// rm -f of agent_vm_dir/id_ed25519 and agent_vm_dir/known_hosts, files an
// earlier layout kept; the first failure ends it.
VmResult<void> remove_legacy_files(CommandRunner& runner, const VmSettings& settings);

}  // namespace vm
