// The texts quarro vm writes for the agent: the managed blocks of its ssh
// config, the summary of ready runs and the per-run status. Pure functions;
// agent_access.hpp installs them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vm/record.hpp"
#include "vm/settings.hpp"

namespace vm {

struct SshConfigTexts {
    std::string config;   // managed blocks, then the user's own lines
    std::string summary;  // one line per ready run, oldest first
};

// The agent's config rebuilt from the records: for the ready ones (sorted by
// `started`, stable) the block "latest" (Host vm) for the newest, then each
// run's own block (Host <alias>), newest first, then `existing` without its
// managed blocks. No ready run: no blocks and an empty summary.
SshConfigTexts render_ssh_config(const std::vector<RunRecord>& records, std::string_view existing);

// `text` without the regions between "# >>> opencode-vm" and "# <<< opencode-vm"
// lines (markers included; a marker is a line whose first 17 characters are
// one of those). A stray end marker is dropped; a start marker without an end
// drops the rest. Kept lines end with "\n"; a "\r" before "\n" is dropped.
std::string strip_managed_blocks(std::string_view text);

// The managed block of marker `marker` and host pattern `host` for a record.
std::string managed_block(const RunRecord& record, std::string_view marker, std::string_view host);

// "~/.ssh/opencode-vm/<id>/<name>": a per-run file as the agent's ssh sees it.
std::string agent_relative_path(std::string_view id, std::string_view name);

// id=, domain=, alias=, ssh_port=, started=<created>, one line each.
std::string run_status_text(const RunRecord& record);

// "id=<id> alias=<alias> domain=<domain> ssh_port=<port> started=<created>\n"
std::string summary_line(const RunRecord& record);

}  // namespace vm
