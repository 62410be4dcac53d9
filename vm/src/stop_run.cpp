/*
 * Tears down one run. stop_run validates the ID, derives its names and takes the domain, alias and
 * port from the stored record when one exists. It then runs five steps in order: preflight checks,
 * stopping and undefining the libvirt domain, rewriting the agent's SSH access without the run,
 * deleting or keeping its files, and refreshing the last-run marker. Every step shares one
 * DownContext. SystemHost performs the work, while RecordingHost prints or skips it.
 */
#include "vm/stop_run.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/utf8.hpp"
#include "vm/agent_access.hpp"
#include "vm/host_checks.hpp"
#include "vm/last_id.hpp"
#include "vm/record_store.hpp"
#include "vm/run_dirs.hpp"
#include "vm/run_id.hpp"
#include "vm/ssh_config.hpp"
#include "vm/steps.hpp"
#include "vm/values.hpp"
#include "vm/work_dir.hpp"

namespace vm {

namespace {

// The guest gets up to 30 polls one second apart, about 30 seconds, to power off after the ACPI
// request before it is destroyed.
constexpr int k_poweroff_polls = 30;
constexpr std::chrono::milliseconds k_poweroff_poll{1000};

// Shared by every down step. stop_run fills it in before run_steps, and the step lambdas reference
// it.
struct DownContext {
    VmSettings settings;
    RunNames names;  // domain and alias from the record when there is one
    std::uint16_t port = 0;
    KeepFiles keep = KeepFiles::no;
    PowerOff power_off = PowerOff::clean_first;
    std::string work_dir;
};

// domstate, trimmed; empty when the query fails.
std::string domain_state(CommandRunner& runner, const VmSettings& settings,
                         const std::string& domain) {
    // Any failure, including an unknown domain, yields an empty state, which is_active treats as
    // inactive.
    auto answer = capture_command(runner, virsh_command(settings, {"domstate", domain}));
    if (!answer) return {};
    return std::string(support::trim(*answer));
}

bool is_active(std::string_view state) {
    return state == "running" || state == "paused";
}

VmResult<void> preflight(DownContext& context, Host& host) {
    const VmSettings& s = context.settings;
    if (host.has_program("virsh")) {
        TRY(host.validate_sudo(s));
    } else {
        TRY(host.check_failed("virsh not found — sudo pacman -S --needed libvirt"));
    }
    say(host.console(), fmt::format("    ssh port {}", context.port));
    return {};
}

VmResult<void> domain(DownContext& context, Host& host) {
    return host.stop_domain(context.settings, context.names, context.power_off);
}

VmResult<void> agent_access(DownContext& context, Host& host) {
    const VmSettings& s = context.settings;
    CommandRunner& runner = host.runner();
    TRY(host.validate_sudo(s));
    TRY_ASSIGN(std::vector<RunRecord> records, load_all_records(s, host.console()));
    // The run's own record is dropped from the loaded list before rendering. The new SSH config
    // therefore has no block for this run, even though forget_run only deletes the record
    // afterwards.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const RunRecord& r) { return r.id == context.names.id; }),
                  records.end());
    TRY(host.forget_run(s, context.names.id));
    TRY(remove_run_files(runner, s, context.names.id));
    // The current config passes through render_ssh_config, which strips every old managed block
    // and writes back blocks only for the remaining ready runs.
    TRY_ASSIGN(const std::string existing, host.agent_config(s));
    TRY(install_agent_files(runner, s, render_ssh_config(records, existing)));
    return remove_legacy_files(runner, s);
}

VmResult<void> files(DownContext& context, Host& host) {
    const VmSettings& s = context.settings;
    const RunNames& n = context.names;
    // With keep, nothing is deleted and report_destroyed is not called.
    if (context.keep == KeepFiles::yes) {
        say(host.console(), fmt::format("kept: {}", display(n.run_dir)));
        say(host.console(), fmt::format("kept: {}", display(n.key_dir)));
        return {};
    }
    CommandRunner& runner = host.runner();
    // The run directory is removed with privilege, while the key directory is removed as the
    // current user. '--' stops either path from being read as an option.
    TRY(runner.run_step_command(privileged(s, "rm", {"-rf", "--", n.run_dir})));
    TRY(runner.run_step_command(plain("rm", {"-rf", "--", n.key_dir})));
    host.report_destroyed(n.id);
    return {};
}

VmResult<void> last_run_marker(DownContext& context, Host& host) {
    return host.update_last_id(context.settings);
}

// The run directory must be a direct child of runs_dir, so that the rm -rf of
// step 4 can only ever remove a run.
bool strictly_below_runs_dir(const VmSettings& settings, std::string_view run_dir) {
    // The prefix is runs_dir joined with an empty name. What follows it must be one non-empty
    // component other than '.' or '..'; for example, 'abc' passes but 'a/b' fails.
    const std::string base = join_path(settings.runs_dir, "");
    if (run_dir.substr(0, base.size()) != base) return false;
    const std::string_view rest = run_dir.substr(base.size());
    return !rest.empty() && rest != "." && rest != ".." && rest.find('/') == std::string_view::npos;
}

}  // namespace

VmResult<void> SystemHost::stop_domain(const VmSettings& s, const RunNames& names,
                                       PowerOff power_off) {
    const std::string& name = names.domain;
    CommandRunner& runner = this->runner();
    Console& console = this->console();
    const Command dominfo = virsh_command(s, {"dominfo", name});
    auto info = runner.capture_with_status(dominfo);
    if (!info)
        return fail_with(fmt::format("{}: {}", render_command(dominfo), info.error().message()));
    // A failed dominfo whose stderr says the domain is unknown counts as success, since there is
    // nothing to stop. Any other failure ends the step with libvirt's message.
    if (info->status != 0) {
        const std::string stderr_text = display(info->stderr_bytes);
        const std::string lowered = ascii_lower(stderr_text);
        if (lowered.find("failed to get domain") != std::string::npos ||
            lowered.find("no domain with matching name") != std::string::npos) {
            say(console, fmt::format("domain {} is not defined", name));
            return {};
        }
        return fail_with(
            fmt::format("cannot ask libvirt about {}: {}", name, support::trim(stderr_text)));
    }
    // Only a running or paused domain is shut down. An inactive one goes straight to undefine.
    if (is_active(domain_state(runner, s, name))) {
        // The clean poweroff goes through the hypervisor (an ACPI power
        // button press), never into the guest: the guest is the agent's.
        if (power_off == PowerOff::clean_first) {
            (void)runner.capture_with_status(virsh_command(s, {"shutdown", name}));
            say(console, "sent ACPI shutdown, waiting");
            for (int poll = 0; poll < k_poweroff_polls; ++poll) {
                // The wait ends as soon as the state is anything but 'running'. That includes the
                // empty result of a failed query, and it includes 'paused', so a paused guest
                // skips the wait and is destroyed below.
                if (domain_state(runner, s, name) != "running") break;
                timer().sleep_for(k_poweroff_poll);
            }
        }
        // The state is queried again, so a guest that powered off in time is not destroyed.
        if (is_active(domain_state(runner, s, name))) {
            say(console, "domain still active — destroying it");
            TRY(runner.run_step_command(virsh_command(s, {"destroy", name})));
        }
    }
    // Every path that reaches this line undefines the domain, after the guest has stopped.
    return runner.run_step_command(virsh_command(s, {"undefine", name}));
}

// Nothing can be asked of libvirt without sudo: the commands for a domain
// that is still running.
VmResult<void> RecordingHost::stop_domain(const VmSettings& s, const RunNames& names, PowerOff) {
    TRY(runner().run_step_command(virsh_command(s, {"destroy", names.domain})));
    return runner().run_step_command(virsh_command(s, {"undefine", names.domain}));
}

VmResult<void> SystemHost::forget_run(const VmSettings& settings, std::string_view id) {
    return remove_record(settings, id);
}

VmResult<void> RecordingHost::forget_run(const VmSettings&, std::string_view) {
    return {};
}

void SystemHost::report_destroyed(std::string_view id) {
    say(console(), fmt::format("destroyed run {}", id));
}

void RecordingHost::report_destroyed(std::string_view) {}

VmResult<void> SystemHost::update_last_id(const VmSettings& settings) {
    TRY_ASSIGN(const std::vector<RunRecord> records, load_all_records(settings, console()));
    // The marker names the latest ready run that remains, or is cleared when none is left.
    const auto latest = latest_ready(records);
    return write_last_id(settings, latest ? std::optional<std::string>(latest->id) : std::nullopt);
}

VmResult<void> RecordingHost::update_last_id(const VmSettings& settings) {
    say(console(), fmt::format("    would update {}", display(last_id_path(settings))));
    return {};
}

VmResult<void> stop_run(const VmSettings& settings, const std::string& id, KeepFiles keep,
                        PowerOff power_off, Host& host) {
    DownContext context;
    context.settings = settings;
    // The ID is checked before any path is built from it, because those paths reach rm -rf.
    if (!validate_run_id(id)) return fail_with(fmt::format("bad ID '{}'", display(id)));
    context.names = run_names(context.settings, id);
    if (!strictly_below_runs_dir(context.settings, context.names.run_dir))
        return fail_with(fmt::format("refusing to touch {}", display(context.names.run_dir)));
    // Without a record, the port comes from meta.env, or else from the configured start port.
    // Domain and alias then stay as derived from the ID.
    TRY_ASSIGN(const std::optional<RunRecord> record, load_record(context.settings, id));
    if (record) {
        context.names.domain = record->domain;
        context.names.alias = record->alias;
        context.port = record->port;
    } else {
        const auto meta = read_meta_env(context.settings, id);
        context.port = meta ? meta_env_port(context.settings, *meta) : context.settings.ssh_port;
    }
    context.keep = keep;
    context.power_off = power_off;
    // work is held until stop_run returns, so context.work_dir stays valid for every step.
    TRY_ASSIGN(const WorkDir work, create_work_dir("opencode-vm-down."));
    context.work_dir = work.path();

    Console& console = host.console();
    say(console, fmt::format("stopping {}", id));
    say(console, fmt::format("run:    {}", id));
    say(console, fmt::format("domain: {}", context.names.domain));
    say(console, fmt::format("alias:  {}", context.names.alias));
    // Each step captures context and host by reference. Both outlive the steps, because run_steps
    // finishes before stop_run returns.
    const auto step = [&](const char* name, VmResult<void> (*run)(DownContext&, Host&)) {
        return Step{name, [&context, &host, run] { return run(context, host); }};
    };
    return run_steps(
        console, host.timer(),
        {step("preflight", preflight), step("domain", domain), step("agent access", agent_access),
         step("files", files), step("last-run marker", last_run_marker)});
}

}  // namespace vm
