/*
 * The last step of up. It checks sudo, reads the guest's ed25519 host key through ssh-keyscan on
 * the loopback port, and turns on strict host checking only if that returned something. A real
 * host then writes the key and known hosts into the run, marks the run record ready, saves it, and
 * rebuilds the agent's ssh config from every record. It also updates the last id to the latest
 * ready run. A dry run renders the config it would write, with a fresh ready record for this run
 * in place of any stored one.
 */
#include <fmt/format.h>

#include <algorithm>

#include "support/utf8.hpp"
#include "vm/agent_access.hpp"
#include "vm/host_checks.hpp"
#include "vm/last_id.hpp"
#include "vm/record_store.hpp"
#include "vm/ssh_config.hpp"
#include "vm/up_steps.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

// A ready record built only from the context, used by the dry run's preview.
RunRecord ready_record(const UpContext& context) {
    RunRecord record = new_record(context.settings, context.names.id, context.port);
    record.phase = k_phase_ready;
    record.strict = context.strict;
    return record;
}

}  // namespace

VmResult<void> agent_access_step(UpContext& context, Host& host) {
    TRY(host.validate_sudo(context.settings));
    TRY_ASSIGN(context.known_hosts, host.scan_host_key(context.port));
    // Strict stays false when the scan gave only whitespace or nothing, and the ssh config then
    // falls back to accept-new.
    context.strict = !support::trim(display(context.known_hosts)).empty();
    return host.give_agent_access(context);
}

VmResult<std::string> SystemHost::scan_host_key(std::uint16_t port) {
    Command scan = plain("ssh-keyscan", {"-p", std::to_string(port), "-t", "ed25519", "127.0.0.1"});
    // Whatever answers on the port is not trusted yet: no terminal, a bounded
    // answer, a time limit.
    scan.detached = true;
    scan.time_limit = std::chrono::seconds(30);
    // Only a failure to run or capture the scan ends the step; an empty answer is just warned
    // about.
    auto output = runner().capture_with_status(scan);
    if (!output) return fail_with(fmt::format("ssh-keyscan: {}", output.error().message()));
    if (support::trim(display(output->stdout_bytes)).empty())
        warn(console(),
             "could not read the guest host key; using StrictHostKeyChecking=accept-new");
    // The raw bytes are returned as read; display is used only for the emptiness test.
    return std::move(output->stdout_bytes);
}

VmResult<std::string> RecordingHost::scan_host_key(std::uint16_t) {
    say(console(), "    dry-run: no host key scanned; StrictHostKeyChecking=accept-new");
    // An empty answer, so strict host checking stays off in the dry run.
    return std::string();
}

VmResult<void> SystemHost::give_agent_access(UpContext& context) {
    const VmSettings& s = context.settings;
    const RunNames& n = context.names;
    CommandRunner& runner = this->runner();
    TRY(add_run_files(runner, s, n.id, n.key, context.known_hosts));
    TRY_ASSIGN(std::optional<RunRecord> loaded, load_record(s, n.id));
    // The reserve step normally saved this record; if none loads, a new one is made. The port is
    // set again because the start step may have moved the run.
    RunRecord record = loaded ? std::move(*loaded) : new_record(s, n.id, context.port);
    record.port = context.port;
    record.alias = n.alias;
    record.strict = context.strict;
    record.phase = k_phase_ready;
    TRY(add_run_status(runner, s, record));
    TRY(save_record(s, record));

    // Reloaded after the save, so the rendered config includes this run as ready.
    TRY_ASSIGN(const std::vector<RunRecord> records, load_all_records(s, console()));
    TRY_ASSIGN(const std::string existing, agent_config(s));
    TRY(install_agent_files(runner, s, render_ssh_config(records, existing)));
    const auto latest = latest_ready(records);
    // Points at the latest ready run, or clears the last id when no run is ready.
    TRY(write_last_id(s, latest ? std::optional<std::string>(latest->id) : std::nullopt));
    say(console(), fmt::format("    agent alias {} is ready", n.alias));
    return {};
}

// The ssh config a real run would write, with this run ready among the others.
VmResult<void> RecordingHost::give_agent_access(UpContext& context) {
    const VmSettings& s = context.settings;
    auto loaded = load_all_records(s, console());
    // A failed load counts as no records, so the preview never ends the dry run.
    std::vector<RunRecord> records = loaded ? std::move(*loaded) : std::vector<RunRecord>{};
    // Drops any stored record with this id, so the run appears once, as ready.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const RunRecord& r) { return r.id == context.names.id; }),
                  records.end());
    records.push_back(ready_record(context));
    const SshConfigTexts texts = render_ssh_config(records, "");
    show_planned("ssh config", texts.config);
    say(console(), fmt::format("    would write {}", display(agent_summary_path(s))));
    return {};
}

}  // namespace vm
