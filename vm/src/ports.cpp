/*
 * Chooses the loopback ssh port for a run and explains why a port is taken. A port is free only
 * when no saved record claims it and the caller's probe, such as port_free_on_loopback, accepts
 * it. Automatic choice scans upward through the configured range. When a port is busy, the
 * kernel's /proc TCP tables are read to name the user holding it.
 */
#include "vm/ports.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "support/unique_fd.hpp"

namespace vm {

namespace {

const RunRecord* record_on(const std::vector<RunRecord>& records, std::uint16_t port) {
    for (const RunRecord& record : records)
        if (record.port == port) return &record;
    return nullptr;
}

// The bounds are 32-bit so that to = 65535 ends the loop; a 16-bit counter would wrap to 0 and
// never pass 65535. The records are checked before the probe, so a recorded port is skipped
// without probing it.
std::optional<std::uint16_t> first_free(const PortProbe& free, std::uint32_t from, std::uint32_t to,
                                        const std::vector<RunRecord>& records) {
    for (std::uint32_t port = from; port <= to; ++port) {
        const auto candidate = static_cast<std::uint16_t>(port);
        if (record_on(records, candidate) == nullptr && free(candidate)) return candidate;
    }
    return std::nullopt;
}

// The uid of the first socket on local port `port` in one of the kernel's
// tables ("sl local_address rem_address st tx:rx tr:when retrnsmt uid ...").
std::optional<unsigned long> uid_in_table(const char* table, std::uint16_t port) {
    // A missing table reads as empty: getline on the failed stream returns false, so nothing is
    // found.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    // The tables give addresses as hex ADDR:PORT with the port in four uppercase digits; for
    // example, 2222 becomes ":08AE".
    const std::string wanted = fmt::format(":{:04X}", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        // Lines that do not yield eight leading fields are skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        const std::size_t colon = local.rfind(':');
        // Only the local port is compared, so a socket in any state counts, not just a listener.
        if (colon != std::string::npos && local.substr(colon) == wanted) return uid;
    }
    return std::nullopt;
}

}  // namespace

bool port_free_on_loopback(std::uint16_t port) {
    // Binds without listening: success means nothing holds that address, and the socket closes
    // when fd goes out of scope. If no socket can be created, the port is reported as not free.
    support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::optional<std::string> port_holder(std::uint16_t port) {
    // The IPv4 table is searched first, then IPv6. The first table with a match decides, and a uid
    // with no passwd entry is shown as "uid N".
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const auto uid = uid_in_table(table, port);
        if (!uid) continue;
        if (const passwd* entry = ::getpwuid(static_cast<uid_t>(*uid)); entry != nullptr)
            return fmt::format("user {}", entry->pw_name);
        return fmt::format("uid {}", *uid);
    }
    return std::nullopt;
}

std::string port_in_use_text(std::uint16_t port) {
    const auto holder = port_holder(port);
    return fmt::format("port {} is already in use on 127.0.0.1{}", port,
                       holder ? fmt::format(" (held by {})", *holder) : "");
}

// A requested port must be non-zero, must not belong to any record, and must pass the probe.
// Without a request, the first free port from ssh_port through ssh_port_max is taken. If
// ssh_port_max is below ssh_port the scan is empty, and the no-free-port error is returned.
VmResult<std::uint16_t> pick_ssh_port(const PortProbe& free, const VmSettings& settings,
                                      std::optional<std::uint16_t> requested,
                                      const std::vector<RunRecord>& records) {
    if (requested) {
        const std::uint16_t port = *requested;
        if (port == 0) return fail_with("bad --port 0: choose 1..=65535");
        if (const RunRecord* record = record_on(records, port))
            return fail_with(
                fmt::format("ssh port {} is already assigned to run {} — pick another --port", port,
                            record->id));
        if (!free(port)) return fail_with(port_in_use_text(port) + " — use --port");
        return port;
    }
    if (settings.ssh_port == 0) return fail_with("VM_SSH_PORT must be 1..=65535");
    if (const auto port = first_free(free, settings.ssh_port, settings.ssh_port_max, records))
        return *port;
    return fail_with(
        fmt::format("no free ssh port in {}..={} — stop a run or set VM_SSH_PORT/VM_SSH_PORT_MAX",
                    settings.ssh_port, settings.ssh_port_max));
}

// Resumes the scan after `taken`; for example, with the range 2222..2230 and taken 2225 it tries
// 2226 upward. taken + 1U is computed in unsigned int, so taken 65535 gives 65536 and an empty
// scan.
std::optional<std::uint16_t> next_ssh_port(const PortProbe& free, const VmSettings& settings,
                                           std::uint16_t taken,
                                           const std::vector<RunRecord>& records) {
    return first_free(free, std::max<std::uint32_t>(settings.ssh_port, taken + 1U),
                      settings.ssh_port_max, records);
}

}  // namespace vm
