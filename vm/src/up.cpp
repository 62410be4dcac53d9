/*
 * Runs the up command. It requires sudo in the settings, takes the state lock, checks the run id
 * and the memory size, and fills one UpContext that every step then reads and changes. After
 * making a temporary work directory, it runs eleven named steps in a fixed order, from preflight
 * to agent access, through run_steps. A summary is printed only when all of them succeed. The Host
 * decides whether anything really changes: SystemHost acts, RecordingHost only reports what it
 * would do, and the two also end the run with different final messages.
 */
#include <fmt/format.h>

#include <limits>

#include "vm/agent_access.hpp"
#include "vm/base_image.hpp"
#include "vm/commands.hpp"
#include "vm/guest_files.hpp"
#include "vm/run_id.hpp"
#include "vm/state_lock.hpp"
#include "vm/steps.hpp"
#include "vm/up_steps.hpp"
#include "vm/values.hpp"
#include "vm/work_dir.hpp"

namespace vm {

namespace {

// The domain's hard limit is the guest memory in KiB plus 2 GiB; a size whose
// limit would not fit in 64 bits is refused like any other bad size.
constexpr std::uint64_t k_max_mem_mib =
    (std::numeric_limits<std::uint64_t>::max() - 2097152) / 1024;

// Prints ssh, copy, stop and list hints for the new run; report_ready prints the domain on a real
// host and a no-change notice on a dry run.
void print_summary(const UpContext& context, Host& host) {
    const RunNames& n = context.names;
    Console& console = host.console();
    say(console, "");
    host.report_ready(n.domain);
    say(console, fmt::format("agent:  ssh {}", n.alias));
    say(console, "latest: ssh vm");
    say(console, fmt::format("human:  sudo -u {} -H ssh {}", context.settings.agent_user, n.alias));
    say(console, fmt::format("copy:   rsync -az -e ssh ./ {}:/srv/ws/", n.alias));
    say(console, fmt::format("stop:   quarro vm down {}", n.id));
    say(console, "list:   quarro vm list");
}

std::vector<Step> up_steps(UpContext& context, Host& host) {
    // Each Step captures context and host by reference, so the returned list must not outlive
    // them; up keeps both alive until run_steps returns.
    const auto step = [&](const char* name, VmResult<void> (*run)(UpContext&, Host&)) {
        return Step{name, [&context, &host, run] { return run(context, host); }};
    };
    return {
        step("preflight", preflight_step),
        step("reserve", reserve_step),
        step("host directories", host_directories_step),
        step("base image", base_image_step),
        step("ssh key", ssh_key_step),
        step("cloud-init seed", seed_step),
        step("run directory", run_directory_step),
        step("domain XML", domain_xml_step),
        step("start domain", start_domain_step),
        step("wait for ssh", wait_for_ssh_step),
        step("agent access", agent_access_step),
    };
}

}  // namespace

// Fails with k_root_refusal unless the settings say to use sudo.
VmResult<void> refuse_root(const VmSettings& settings) {
    if (!settings.use_sudo) return fail_with(k_root_refusal);
    return {};
}

void SystemHost::report_ready(const std::string& domain) {
    say(console(), fmt::format("ready: {}", domain));
}

void RecordingHost::report_ready(const std::string&) {
    say(console(), "dry-run complete: nothing was changed");
}

VmResult<void> up(const VmSettings& settings, const UpArgs& args, Host& host) {
    TRY(refuse_root(settings));
    // Declared before the working directory, so the directory is gone before
    // the lock is released.
    TRY_ASSIGN(const StateLock lock, host.lock_state(settings));
    // Without --id a fresh id is made, and it goes through the same validation as a given one.
    const std::string id = args.id ? *args.id : new_run_id();
    if (!validate_run_id(id))
        return fail_with(
            fmt::format("bad --id '{}': use [A-Za-z0-9-], at most 48 chars", display(id)));
    TRY_ASSIGN(const std::uint64_t mem_mib, parse_size_mib(args.mem));
    // For example "4G" gives 4096 MiB, far below the cap; only sizes whose KiB hard limit would
    // overflow are refused here.
    if (mem_mib > k_max_mem_mib)
        return fail_with(fmt::format("bad size '{}' (use 512M, 4G, ...)", display(args.mem)));

    UpContext context;
    context.settings = settings;
    context.names = run_names(settings, id);
    context.mem = args.mem;
    context.cpus = args.cpus;
    context.disk = args.disk;
    context.mem_mib = mem_mib;
    context.timeout = args.timeout;
    context.requested_port = args.port;
    // Only a first guess: preflight may pick another port, and requested_port stays set so later
    // code knows the user fixed the port.
    context.port = args.port.value_or(settings.ssh_port);

    // The WorkDir removes its directory when destroyed, and context.work_dir is only its path, so
    // files staged there live until up returns.
    TRY_ASSIGN(const WorkDir work, create_work_dir("opencode-vm."));
    context.work_dir = work.path();

    Console& console = host.console();
    say(console, fmt::format("run:    {}", id));
    say(console, fmt::format("domain: {}", context.names.domain));
    say(console, fmt::format("alias:  {}", context.names.alias));
    // TRY returns on the first failed step, so the summary is printed only after all of them
    // succeed.
    TRY(run_steps(console, host.timer(), up_steps(context, host)));
    print_summary(context, host);
    return {};
}

}  // namespace vm
