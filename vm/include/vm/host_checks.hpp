// Probes and helpers built on the runner: sudo, privileged reads, account and
// service checks, program lookup and ssh into a guest.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vm/error.hpp"
#include "vm/runner.hpp"
#include "vm/settings.hpp"

namespace vm {

// With use_sudo, `sudo -v` with inherited streams so sudo may ask for the
// password once. Errors: "sudo -v" caused by the system error when it cannot
// start; "sudo is not usable" when it fails. As root, nothing happens.
VmResult<void> validate_sudo(CommandRunner& runner, const VmSettings& settings);

// privileged test <flag> <path>, run quietly: true when it succeeded.
bool privileged_test(CommandRunner& runner, const VmSettings& settings, std::string flag,
                     std::string path);

// privileged cat <path>, captured.
VmResult<std::string> privileged_cat(CommandRunner& runner, const VmSettings& settings,
                                     std::string path);

// getent <args>, run quietly: true when the entry exists.
bool getent_exists(CommandRunner& runner, std::vector<std::string> args);

// True as soon as systemctl reports libvirtd.socket or virtqemud.socket as
// enabled or active (no sudo).
bool libvirt_socket_enabled(CommandRunner& runner);

// Whether an executable `name` exists: looked up directly when it holds a "/",
// otherwise in each directory of `path_variable` in turn (an empty entry is
// the current directory). A candidate counts when it is a regular file, after
// following symbolic links, with at least one execute bit.
bool find_program(std::string_view name, const std::optional<std::string>& path_variable);

// The same, with the process's PATH.
bool find_program(std::string_view name);

// The exact command of ssh_to_guest.
Command ssh_to_guest_command(const std::string& key, std::uint16_t port,
                             const std::vector<std::string>& remote_args,
                             std::chrono::seconds time_limit);

// ssh to agent@127.0.0.1:<port> with `key` and nothing else of the human's
// (no ssh configuration, agent or forwarding), host keys neither checked nor
// kept, detached from the human's terminal (its output is dropped), killed
// after `time_limit`. The raw wait status, or the start error ("<rendered>:
// <system error>"; a time-out is "Connection timed out").
VmResult<int> ssh_to_guest(CommandRunner& runner, const std::string& key, std::uint16_t port,
                           const std::vector<std::string>& remote_args,
                           std::chrono::seconds time_limit);

}  // namespace vm
