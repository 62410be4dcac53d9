// Choice of the host port forwarded to a guest's ssh.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vm/error.hpp"
#include "vm/record.hpp"
#include "vm/settings.hpp"

namespace vm {

// Whether a port can be taken on 127.0.0.1 right now.
using PortProbe = std::function<bool(std::uint16_t port)>;

// Tries it: a TCP socket bound to 127.0.0.1:<port> (and closed at once).
// Whatever keeps the bind from succeeding (a listener, a socket only bound,
// on 127.0.0.1 or on every address) makes the port taken, as it would for
// the guest's forward.
bool port_free_on_loopback(std::uint16_t port);

// Who holds a TCP port, when the kernel's socket tables show it
// (/proc/net/tcp and tcp6: sockets that listen or are connected; one only
// bound is not listed): "user <name>" or "uid <n>".
std::optional<std::string> port_holder(std::uint16_t port);

// "port <port> is already in use on 127.0.0.1[ (held by <holder>)]"
std::string port_in_use_text(std::uint16_t port);

// The requested port, checked, or the first port from ssh_port to
// ssh_port_max that no record uses and that `free` finds free. The check and
// the guest's start are not atomic: other programs may take the port in
// between (up then moves on, next_ssh_port).
VmResult<std::uint16_t> pick_ssh_port(const PortProbe& free, const VmSettings& settings,
                                      std::optional<std::uint16_t> requested,
                                      const std::vector<RunRecord>& records);

// The first port after `taken`, up to ssh_port_max, that no record uses and
// that `free` finds free; none when there is none.
std::optional<std::uint16_t> next_ssh_port(const PortProbe& free, const VmSettings& settings,
                                           std::uint16_t taken,
                                           const std::vector<RunRecord>& records);

}  // namespace vm
