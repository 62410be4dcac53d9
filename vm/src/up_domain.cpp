/*
 * Starts the domain and waits for it to be usable. The start step installs the domain XML, defines
 * it and starts it. If the start fails because the ssh port was taken meanwhile, it moves the run
 * to the next free port, rewriting the XML, the record and the meta file, and tries again, up to
 * three starts. After a start it checks that the domain is running, and otherwise shows the serial
 * log tail and fails. The ssh wait probes the guest until a deadline counted from the start time,
 * then waits for cloud-init. The recording host claims the domain is running and only reports the
 * wait.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "support/utf8.hpp"
#include "vm/guest_files.hpp"
#include "vm/host_checks.hpp"
#include "vm/ports.hpp"
#include "vm/record_store.hpp"
#include "vm/up_steps.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds k_settle{3000};     // after virsh start, before asking
constexpr milliseconds k_ssh_retry{2000};  // between ssh probes
constexpr seconds k_ssh_probe_limit{20};
constexpr seconds k_cloud_init_limit{300};  // the guest's own wait is 240 s
// Timeouts beyond a century are taken as a century: the deadline must stay
// representable on the monotonic clock.
constexpr std::uint64_t k_max_timeout = 100ULL * 365 * 24 * 3600;
// With || true the remote command exits 0 even when cloud-init fails or its 240 s wait runs out;
// the host-side limit of 300 s leaves room above that wait.
constexpr char k_cloud_init_wait[] = "timeout 240 cloud-init status --wait >/dev/null 2>&1 || true";

Error boot_failed(const UpContext& context) {
    return error(fmt::format("boot failed; inspect {}, then quarro vm down {} --keep",
                             display(context.names.run_dir), context.names.id));
}

}  // namespace

// Prints the domain state and the last 30 lines of serial.log to stderr. A failed state query is
// skipped. The log is read through a privileged test and tail, because the run directory belongs
// to the hypervisor's account.
void show_serial_log_tail(UpContext& context, Host& host) {
    const VmSettings& s = context.settings;
    CommandRunner& runner = host.runner();
    if (auto state =
            runner.capture_with_status(virsh_command(s, {"domstate", context.names.domain}))) {
        host.console().err(state->stdout_bytes);
        host.console().err(state->stderr_bytes);
    }
    const std::string log = join_path(context.names.run_dir, "serial.log");
    if (privileged_test(runner, s, "-r", log)) {
        host.console().err("--- serial.log (tail) ---\n");
        (void)runner.run_inherited(privileged(s, "tail", {"-n", "30", log}));
    }
}

namespace {

constexpr int k_port_attempts = 3;

// After a failed start: whether the port was taken in the meantime, and if so
// the run moved to the next free port (domain, record and meta file), or the
// error that ends up.
VmResult<bool> moved_to_next_port(UpContext& context, Host& host, int attempt) {
    // Returns false when the port is still free, so the start failed for another reason and the
    // caller returns that error.
    const std::uint16_t port = context.port;
    if (port_free_on_loopback(port)) return false;
    const std::string taken = port_in_use_text(port);
    // A port fixed with --port is never changed, so a taken one ends the run.
    if (context.requested_port)
        return fail_with(
            fmt::format("{}; the guest cannot forward it — use another --port", taken));
    TRY_ASSIGN(const std::vector<RunRecord> records,
               load_all_records(context.settings, host.console()));
    // Attempts 1 and 2 may move the run; at attempt 3 next is empty and the message says 3 ports
    // were tried, so there are at most three starts.
    const auto next = attempt < k_port_attempts
                          ? next_ssh_port(port_free_on_loopback, context.settings, port, records)
                          : std::nullopt;
    if (!next)
        return fail_with(fmt::format(
            "{}; the guest cannot forward it and {} — set VM_SSH_PORT", taken,
            attempt < k_port_attempts ? "no other ssh port is free"
                                      : fmt::format("{} ports were tried", k_port_attempts)));
    warn(host.console(), fmt::format("{}; trying port {}", taken, *next));
    context.port = *next;
    // The XML, the record and the meta file all carry the port, so each is rewritten before the
    // loop installs the XML again.
    TRY(domain_xml_step(context, host));
    TRY(host.reserve_run(context.settings, context.names, context.port));
    TRY(install_meta_env(context, host));
    return true;
}

}  // namespace

VmResult<void> start_domain_step(UpContext& context, Host& host) {
    const VmSettings& s = context.settings;
    const RunNames& n = context.names;
    CommandRunner& runner = host.runner();
    // Taken before the first start, so the ssh deadline also covers the settle pause and any port
    // retries.
    context.start_time = host.timer().now();
    for (int attempt = 1;; ++attempt) {
        // Installed again on every attempt, because a port move rewrites domain.xml in the work
        // directory.
        TRY(runner.run_step_command(privileged(
            s, "install", {"-m", "0600", join_path(context.work_dir, "domain.xml"), n.run_dir})));
        TRY(runner.run_step_command(
            virsh_command(s, {"define", join_path(n.run_dir, "domain.xml")})));
        auto started = runner.run_step_command(virsh_command(s, {"start", n.domain}));
        if (started) break;
        TRY_ASSIGN(const bool moved, moved_to_next_port(context, host, attempt));
        // The port was free, so the original start error is returned unchanged.
        if (!moved) return started;
    }
    const std::string state = host.domain_state_after_start(s, n.domain);
    if (state == "running") return {};
    warn(host.console(), fmt::format("domain {} is {}, not running", n.domain, state));
    show_serial_log_tail(context, host);
    return support::fail(boot_failed(context));
}

// Waits k_settle (3 s) before asking; an empty or failed answer reports the domain as "gone".
std::string SystemHost::domain_state_after_start(const VmSettings& s, const std::string& domain) {
    timer().sleep_for(k_settle);
    if (auto answer = capture_command(runner(), virsh_command(s, {"domstate", domain}))) {
        const std::string_view trimmed = support::trim(*answer);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "gone";
}

std::string RecordingHost::domain_state_after_start(const VmSettings&, const std::string&) {
    return "running";
}

VmResult<void> wait_for_ssh_step(UpContext& context, Host& host) {
    return host.wait_for_ssh(context);
}

VmResult<void> SystemHost::wait_for_ssh(UpContext& context) {
    Console& console = this->console();
    say(console, fmt::format("    waiting for ssh (up to {}s)", context.timeout));
    Timer& timer = this->timer();
    // The start step sets start_time; without it the wait counts from now.
    const auto start = context.start_time.value_or(timer.now());
    // For example a timeout of 600 gives a deadline 600 s after the start; larger values are
    // capped at a century.
    const auto deadline = start + seconds(std::min(context.timeout, k_max_timeout));
    for (;;) {
        // The deadline is checked only before each probe, so a probe started just before it may
        // still run for up to 20 s.
        if (timer.now() >= deadline) {
            warn(console, fmt::format("ssh did not answer within {}s", context.timeout));
            show_serial_log_tail(context, *this);
            return support::fail(boot_failed(context));
        }
        const auto probe =
            ssh_to_guest(runner(), context.names.key, context.port, {"true"}, k_ssh_probe_limit);
        // Only an exit status of 0 counts; any other answer, or a probe that could not run, waits
        // 2 s and tries again.
        if (probe && *probe == 0) break;
        timer.sleep_for(k_ssh_retry);
    }
    // Measured from start_time, so this includes the settle pause and the start itself.
    const auto waited = std::chrono::duration_cast<seconds>(timer.now() - start).count();
    say(console, fmt::format("    ssh is up ({}s); waiting for cloud-init", waited));
    const auto done = ssh_to_guest(runner(), context.names.key, context.port, {k_cloud_init_wait},
                                   k_cloud_init_limit);
    // A cloud-init problem only warns; the step still succeeds.
    if (!done || *done != 0)
        warn(console, "cloud-init did not finish cleanly; the guest is still usable");
    return {};
}

VmResult<void> RecordingHost::wait_for_ssh(UpContext& context) {
    say(console(), fmt::format("    would wait up to {}s for ssh on 127.0.0.1:{}", context.timeout,
                               context.port));
    return {};
}

}  // namespace vm
