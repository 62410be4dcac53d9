// Choice of the host port forwarded to a guest's ssh.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "vm/error.hpp"
#include "vm/record.hpp"
#include "vm/runner.hpp"
#include "vm/settings.hpp"

namespace vm {

// The ports of an `ss -ltn` listing: the header line skipped, the port after
// the last ":" (or, without one, the last ".") of each line's fourth field.
// Lines that do not fit are skipped. `text` must be valid UTF-8.
std::set<std::uint16_t> parse_listening_ports(std::string_view text);

// Every TCP port in LISTEN state, whatever its address, from plain `ss -ltn`;
// empty when ss cannot be started (its exit status is not examined).
std::set<std::uint16_t> listening_ports(CommandRunner& runner);

// The requested port, checked, or the first port from ssh_port to
// ssh_port_max that no record uses and nothing listens on. The check and the
// guest's start are not atomic: other programs may take the port in between.
VmResult<std::uint16_t> pick_ssh_port(CommandRunner& runner, const VmSettings& settings,
                                      std::optional<std::uint16_t> requested,
                                      const std::vector<RunRecord>& records);

}  // namespace vm
