/*
 * Renders the agent's SSH config as managed blocks, each enclosed by start and end marker comment
 * lines, followed by the existing config with all earlier managed blocks stripped out. Each ready
 * run gets one block, and the newest ready run also gets a block for host 'vm'. Stripping first
 * means re-rendering replaces blocks instead of duplicating them. The file also formats the status
 * and summary lines for a run record.
 */
#include "vm/ssh_config.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vm {

namespace {

constexpr std::string_view k_start_marker = "# >>> opencode-vm";
constexpr std::string_view k_end_marker = "# <<< opencode-vm";

bool starts_with(std::string_view line, std::string_view marker) {
    // substr clamps to the line's length, so a line shorter than the marker simply fails to match.
    return line.substr(0, marker.size()) == marker;
}

std::vector<RunRecord> ready_by_start(const std::vector<RunRecord>& records) {
    std::vector<RunRecord> ready;
    for (const RunRecord& record : records)
        if (record.phase == k_phase_ready) ready.push_back(record);
    // stable_sort keeps records with equal start times in their input order.
    std::stable_sort(ready.begin(), ready.end(),
                     [](const RunRecord& a, const RunRecord& b) { return a.started < b.started; });
    return ready;
}

}  // namespace

std::string agent_relative_path(std::string_view id, std::string_view name) {
    return fmt::format("~/.ssh/opencode-vm/{}/{}", id, name);
}

std::string managed_block(const RunRecord& record, std::string_view marker, std::string_view host) {
    return fmt::format(
        "# >>> opencode-vm:{marker} >>>\n"
        "# managed by quarro vm; quarro vm down removes this block\n"
        "Host {host}\n"
        "    HostName 127.0.0.1\n"
        "    Port {port}\n"
        "    User agent\n"
        "    IdentityFile {identity}\n"
        "    IdentitiesOnly yes\n"
        "    StrictHostKeyChecking {checking}\n"
        "    UserKnownHostsFile {known_hosts}\n"
        "    LogLevel ERROR\n"
        "# <<< opencode-vm:{marker} <<<\n",
        fmt::arg("marker", marker), fmt::arg("host", host), fmt::arg("port", record.port),
        fmt::arg("identity", agent_relative_path(record.id, "id_ed25519")),
        fmt::arg("checking", record.strict ? "yes" : "accept-new"),
        fmt::arg("known_hosts", agent_relative_path(record.id, "known_hosts")));
}

SshConfigTexts render_ssh_config(const std::vector<RunRecord>& records, std::string_view existing) {
    const std::vector<RunRecord> ready = ready_by_start(records);
    SshConfigTexts texts;
    if (!ready.empty()) {
        // After sorting, the last record is the most recently started one and becomes host 'vm'.
        // The per-run blocks follow, newest first.
        texts.config += managed_block(ready.back(), "latest", "vm");
        for (auto it = ready.rbegin(); it != ready.rend(); ++it)
            texts.config += managed_block(*it, "run:" + it->id, it->alias);
    }
    // Managed blocks come first, ahead of the user's own entries.
    texts.config += strip_managed_blocks(existing);
    for (const RunRecord& record : ready)
        texts.summary += summary_line(record);
    return texts;
}

std::string strip_managed_blocks(std::string_view text) {
    std::string out;
    bool inside = false;
    while (!text.empty()) {
        // A final line without a newline is still kept, and it gains one in the output.
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(end + 1);
            // A trailing CR is dropped so CRLF files still match the markers. Every line kept is
            // written back with LF only.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        // Markers match by prefix, so any line beginning with the start marker opens a block
        // whatever follows it. A block with no end marker drops everything after it.
        if (starts_with(line, k_start_marker)) {
            inside = true;
            continue;
        }
        if (starts_with(line, k_end_marker)) {
            inside = false;
            continue;
        }
        if (inside) continue;
        out += line;
        out += '\n';
    }
    return out;
}

std::string run_status_text(const RunRecord& record) {
    // started is filled from record.created, one key=value pair per line.
    return fmt::format("id={}\ndomain={}\nalias={}\nssh_port={}\nstarted={}\n", record.id,
                       record.domain, record.alias, record.port, record.created);
}

std::string summary_line(const RunRecord& record) {
    return fmt::format("id={} alias={} domain={} ssh_port={} started={}\n", record.id, record.alias,
                       record.domain, record.port, record.created);
}

}  // namespace vm
