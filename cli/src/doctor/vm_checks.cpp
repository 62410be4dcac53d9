// Check 9 of `quarro doctor`: what `quarro vm` needs. The VM manager is
// optional to an export and a chat, so its problems are warnings.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli/path_bytes.hpp"
#include "doctor/checks.hpp"
#include "support/path.hpp"

namespace cli::doctor {
namespace {

// Shared remedy for the libvirt check and the KVM check when no emulator is found.
constexpr char k_install_hypervisor[] =
    "sudo apt install libvirt-daemon-system libvirt-clients qemu-system-x86 qemu-utils passt";

// `stat` follows links and any failure, including a permission error, counts as absent.
bool exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

CheckResult libvirt_check() {
    const std::string name = "libvirt";
    // Either the client on PATH or the daemon binary counts as installed.
    if (!support::find_in_path("virsh") && !exists("/usr/sbin/libvirtd"))
        return warn(name, "not installed", k_install_hypervisor);
    // The socket of either daemon layout suffices; the first one found is reported.
    for (const char* socket : {"/run/libvirt/libvirt-sock", "/run/libvirt/virtqemud-sock"})
        if (exists(socket)) return ok(name, std::string("reachable at ") + socket);
    return warn(name, "installed, but its daemon is not listening (no socket in /run/libvirt)",
                "sudo systemctl enable --now libvirtd");
}

CheckResult kvm_check() {
    const std::string name = "kvm";
    if (exists("/dev/kvm")) return ok(name, "/dev/kvm is present: guests run with KVM");
    // Without /dev/kvm, a present emulator still works, only slower, so this warning differs from
    // a missing install.
    if (support::find_in_path("qemu-system-x86_64"))
        return warn(name, "no /dev/kvm: guests run in software emulation, slowly",
                    "enable virtualization in the firmware and load the kvm module "
                    "(sudo modprobe kvm_intel or kvm_amd)");
    return warn(name, "neither /dev/kvm nor qemu-system-x86_64", k_install_hypervisor);
}

CheckResult passt_check() {
    if (auto found = support::find_in_path("passt")) return ok("passt", display(*found));
    return warn("passt", "not found on PATH", "sudo apt install passt");
}

// Every outcome here is ok: a missing image is fetched later and an unreadable one is read through
// sudo.
CheckResult image_check() {
    const std::string name = "guest image";
    const char* configured = std::getenv("VM_ROOT");
    // An empty VM_ROOT is treated like an unset one.
    const std::string root =
        configured != nullptr && *configured != '\0' ? configured : "/var/lib/opencode-vm";
    const std::string image = support::join_path(root, "images/base.qcow2");
    struct stat st;
    if (::stat(image.c_str(), &st) == 0) return ok(name, display(image));
    // EACCES means some directory on the path cannot be searched by this user, not that the image
    // is missing.
    if (errno == EACCES)
        return ok(name, display(image) + " cannot be seen by you; quarro vm reads it through sudo");
    return ok(name, display(image) + " is not there yet: `quarro vm up` downloads and verifies it");
}

}  // namespace

// Always four results, in this fixed order.
std::vector<CheckResult> vm_checks() {
    return {libvirt_check(), kvm_check(), passt_check(), image_check()};
}

}  // namespace cli::doctor
