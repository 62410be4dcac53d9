#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "support/utf8.hpp"
#include "vm/host_checks.hpp"
#include "vm/up_steps.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds k_settle{3000};     // after virsh start, before asking
constexpr milliseconds k_ssh_retry{2000};  // between ssh probes
// Timeouts beyond a century are taken as a century: the deadline must stay
// representable on the monotonic clock.
constexpr std::uint64_t k_max_timeout = 100ULL * 365 * 24 * 3600;
constexpr char k_cloud_init_wait[] = "timeout 240 cloud-init status --wait >/dev/null 2>&1 || true";

Error boot_failed(const UpContext& context) {
    return error(fmt::format("boot failed; inspect {}, then quarro vm down {} --keep",
                             display(context.names.run_dir), context.names.id));
}

}  // namespace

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

VmResult<void> start_domain_step(UpContext& context, Host& host) {
    const VmSettings& s = context.settings;
    const RunNames& n = context.names;
    CommandRunner& runner = host.runner();
    context.start_time = host.timer().now();
    TRY(runner.run_step_command(privileged(
        s, "install", {"-m", "0644", join_path(context.work_dir, "domain.xml"), n.run_dir})));
    TRY(runner.run_step_command(virsh_command(s, {"define", join_path(n.run_dir, "domain.xml")})));
    TRY(runner.run_step_command(virsh_command(s, {"start", n.domain})));
    const std::string state = host.domain_state_after_start(s, n.domain);
    if (state == "running") return {};
    warn(host.console(), fmt::format("domain {} is {}, not running", n.domain, state));
    show_serial_log_tail(context, host);
    return support::fail(boot_failed(context));
}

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
    const auto start = context.start_time.value_or(timer.now());
    const auto deadline = start + seconds(std::min(context.timeout, k_max_timeout));
    for (;;) {
        if (timer.now() >= deadline) {
            warn(console, fmt::format("ssh did not answer within {}s", context.timeout));
            show_serial_log_tail(context, *this);
            return support::fail(boot_failed(context));
        }
        const auto probe = ssh_to_guest(runner(), context.names.key, context.port, {"true"});
        if (probe && *probe == 0) break;
        timer.sleep_for(k_ssh_retry);
    }
    const auto waited = std::chrono::duration_cast<seconds>(timer.now() - start).count();
    say(console, fmt::format("    ssh is up ({}s); waiting for cloud-init", waited));
    const auto done = ssh_to_guest(runner(), context.names.key, context.port, {k_cloud_init_wait});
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
