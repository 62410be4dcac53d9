/*
 * The preflight step and its checks. It checks the host first: the KVM device for kvm guests, the
 * required programs, the kvm group, the qemu and agent users, and the libvirt socket. It then
 * loads the recorded runs and looks for clashes with this id, run directory or alias. After that
 * it picks an ssh port and checks libvirt. Each problem found goes to host.check_failed, and the
 * step stops only if that returns an error, so one pass can report several problems. The real host
 * talks to virsh through sudo, while the recording host only looks for an existing domain
 * definition file.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include "vm/domain_type.hpp"
#include "vm/host_checks.hpp"
#include "vm/ports.hpp"
#include "vm/record_store.hpp"
#include "vm/up_steps.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

// True if stat succeeds for any kind of file; symbolic links are followed.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

constexpr char k_openssh_hint[] = "sudo pacman -S --needed openssh";

// Checks 1 to 6: the host itself (/dev/kvm only for kvm guests).
VmResult<void> check_host(const UpContext& context, Host& host) {
    const VmSettings& s = context.settings;
    CommandRunner& runner = host.runner();
    if (needs_kvm_device(s.domain_type) && !exists("/dev/kvm"))
        TRY(host.check_failed(
            "/dev/kvm is missing — load kvm_amd/kvm_intel and check that /dev/kvm is not hidden"));
    for (const RequiredProgram& program : required_programs()) {
        if (!host.has_program(program.name))
            TRY(host.check_failed(fmt::format("{} not found — {}", program.name, program.hint)));
    }
    if (!getent_exists(runner, {"group", "kvm"}))
        TRY(host.check_failed("group 'kvm' does not exist"));
    if (!getent_exists(runner, {"passwd", s.qemu_user}))
        TRY(
            host.check_failed(fmt::format("libvirt's qemu user '{}' does not exist (is libvirt "
                                          "installed? override with VM_QEMU_USER)",
                                          s.qemu_user)));
    if (!getent_exists(runner, {"passwd", s.agent_user}))
        TRY(host.check_failed(fmt::format(
            "user '{}' does not exist (is the opencode-agent package installed?)", s.agent_user)));
    if (!libvirt_socket_enabled(runner))
        TRY(host.check_failed(
            "libvirt's socket is not enabled — sudo systemctl enable --now libvirtd.socket"));
    return {};
}

// Checks 8 to 10: an earlier run under the same id or alias.
VmResult<void> check_conflicts(const UpContext& context, Host& host,
                               const std::vector<RunRecord>& records) {
    const RunNames& n = context.names;
    for (const RunRecord& record : records) {
        if (record.id == n.id) {
            TRY(
                host.check_failed(fmt::format("run {} is already recorded on port {} — pick "
                                              "another --id or quarro vm down {}",
                                              n.id, record.port, n.id)));
            break;
        }
    }
    if (exists(n.run_dir))
        TRY(host.check_failed(
            fmt::format("{} already exists — pick another --id or quarro vm down {}",
                        display(n.run_dir), n.id)));
    for (const RunRecord& record : records) {
        if (record.alias == n.alias) {
            TRY(host.check_failed(fmt::format(
                "alias {} is already used by run {} — pick another --id", n.alias, record.id)));
            break;
        }
    }
    return {};
}

}  // namespace

const std::vector<RequiredProgram>& required_programs() {
    // Built once on first call; each entry pairs a program name with the hint shown when it is
    // missing.
    static const std::vector<RequiredProgram> programs{
        {"virsh", "sudo pacman -S --needed libvirt"},
        {"qemu-system-x86_64", "sudo pacman -S --needed qemu-base"},
        {"qemu-img", "sudo pacman -S --needed qemu-img"},
        {"cloud-localds", "sudo pacman -S --needed cloud-image-utils"},
        {"passt",
         "sudo pacman -S --needed passt (libvirt forwards ports only with the passt backend)"},
        {"virt-xml-validate", "it ships with libvirt"},
        {"ssh", k_openssh_hint},
        {"ssh-keygen", k_openssh_hint},
        {"ssh-keyscan", k_openssh_hint},
    };
    return programs;
}

VmResult<void> preflight_step(UpContext& context, Host& host) {
    const VmSettings& s = context.settings;
    Console& console = host.console();
    TRY(check_host(context, host));
    TRY_ASSIGN(const std::vector<RunRecord> records, load_all_records(s, console));
    TRY(check_conflicts(context, host, records));

    // pick_ssh_port probes the loopback with port_free_on_loopback and avoids ports held by
    // recorded runs.
    auto picked = pick_ssh_port(port_free_on_loopback, s, context.requested_port, records);
    if (picked) {
        context.port = *picked;
    } else {
        TRY(host.check_failed(picked.error().text()));
        // Reached only when check_failed let the failure pass; later steps still need a port, so
        // the requested or configured one is used.
        context.port = context.requested_port.value_or(s.ssh_port);
    }
    say(console, fmt::format("    ssh port {}", context.port));
    return host.check_libvirt(s, context.names);
}

VmResult<void> SystemHost::check_libvirt(const VmSettings& s, const RunNames& n) {
    // Sudo is checked before virsh, because every virsh command here runs through it.
    TRY(validate_sudo(s));
    if (!runner().run_quiet(virsh_command(s, {"version"})))
        return fail_with(
            fmt::format("cannot talk to {} through sudo — is libvirtd.socket "
                        "running? (sudo systemctl status libvirtd.socket)",
                        s.libvirt_uri));
    // A successful dominfo means a domain with this name already exists.
    if (runner().run_quiet(virsh_command(s, {"dominfo", n.domain})))
        return fail_with(
            fmt::format("domain {} is already defined — quarro vm down {}", n.domain, n.id));
    return {};
}

// Without sudo, the domain's definition is the one sign of it that can be seen.
VmResult<void> RecordingHost::check_libvirt(const VmSettings&, const RunNames& n) {
    // Only a warning, since without sudo the check cannot be trusted to be complete.
    if (exists(fmt::format("/etc/libvirt/qemu/{}.xml", n.domain)))
        warn(console(), fmt::format("domain {} is already defined — quarro vm down {} or sudo "
                                    "virsh undefine {}",
                                    n.domain, n.id, n.domain));
    return {};
}

}  // namespace vm
