#include "vm/ports.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"
#include "vm/command.hpp"
#include "vm/values.hpp"

namespace vm {

std::set<std::uint16_t> parse_listening_ports(std::string_view text) {
    std::set<std::uint16_t> ports;
    bool header = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (header) {
            header = false;
            continue;
        }
        const auto fields = support::split_white_space(line);
        if (fields.size() < 4) continue;
        const std::string_view local = fields[3];
        std::size_t separator = local.rfind(':');
        if (separator == std::string_view::npos) separator = local.rfind('.');
        if (separator == std::string_view::npos) continue;
        if (const auto port = parse_u16(local.substr(separator + 1))) ports.insert(*port);
    }
    return ports;
}

std::set<std::uint16_t> listening_ports(CommandRunner& runner) {
    const auto output = runner.capture_with_status(plain("ss", {"-ltn"}));
    if (!output) return {};
    return parse_listening_ports(display(output->stdout_bytes));
}

VmResult<std::uint16_t> pick_ssh_port(CommandRunner& runner, const VmSettings& settings,
                                      std::optional<std::uint16_t> requested,
                                      const std::vector<RunRecord>& records) {
    const std::set<std::uint16_t> listening = listening_ports(runner);
    const auto holder = [&](std::uint16_t port) -> const RunRecord* {
        for (const RunRecord& record : records)
            if (record.port == port) return &record;
        return nullptr;
    };
    if (requested) {
        const std::uint16_t port = *requested;
        if (port == 0) return fail_with("bad --port 0: choose 1..=65535");
        if (const RunRecord* record = holder(port))
            return fail_with(
                fmt::format("ssh port {} is already assigned to run {} — pick another --port", port,
                            record->id));
        if (listening.count(port) != 0)
            return fail_with(
                fmt::format("port {} is already in use on 127.0.0.1 — use --port", port));
        return port;
    }
    if (settings.ssh_port == 0) return fail_with("VM_SSH_PORT must be 1..=65535");
    for (std::uint32_t port = settings.ssh_port; port <= settings.ssh_port_max; ++port) {
        const auto candidate = static_cast<std::uint16_t>(port);
        if (holder(candidate) == nullptr && listening.count(candidate) == 0) return candidate;
    }
    return fail_with(
        fmt::format("no free ssh port in {}..={} — stop a run or set VM_SSH_PORT/VM_SSH_PORT_MAX",
                    settings.ssh_port, settings.ssh_port_max));
}

}  // namespace vm
