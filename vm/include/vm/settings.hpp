// VmSettings: everything `quarro-vm` takes from its environment, resolved once
// at start-up and passed by value. Bad values never fail: each falls back to
// its default.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "names/shared_names.hpp"
#include "vm/domain_type.hpp"

namespace vm {

class CommandRunner;

struct VmSettings {
    std::string root;                // VM_ROOT, root-owned area for the base image and runs
    std::string images_dir;          // root/images
    std::string runs_dir;            // root/runs
    std::string base_image;          // images_dir/base.qcow2
    std::string libvirt_uri;         // LIBVIRT_URI, given to every virsh call as -c
    std::string qemu_user;           // VM_QEMU_USER, owner of run directories and overlays
    std::string domain_prefix;       // VM_DOMAIN_PREFIX, domain = prefix + "-" + run id
    std::string base_url;            // VM_BASE_URL, where the base image comes from
    std::string base_sha512;         // VM_BASE_SHA512, the pin the base image must match
    std::string state_dir;           // VM_STATE, the user's own state
    std::string agent_user;          // VM_AGENT_USER
    std::string agent_home;          // VM_AGENT_HOME, or the account's home from getent
    std::string agent_vm_dir;        // agent_home/.ssh/opencode-vm
    std::uint64_t base_size = 0;     // VM_BASE_SIZE, expected bytes of the base image
    std::uint16_t ssh_port = 0;      // VM_SSH_PORT, first port tried
    std::uint16_t ssh_port_max = 0;  // VM_SSH_PORT_MAX, last port tried
    bool dry_run = false;            // DRY_RUN
    bool use_sudo = true;            // real uid != 0: privileged commands get "sudo"
    // VM_DOMAIN_TYPE: kvm, or qemu for plain emulation on hosts without /dev/kvm.
    DomainType domain_type = DomainType::kvm;
};

inline constexpr char k_default_root[] = "/var/lib/opencode-vm";
inline constexpr char k_default_libvirt_uri[] = "qemu:///system";
inline constexpr char k_default_qemu_user[] = "libvirt-qemu";
inline constexpr char k_default_domain_prefix[] = "opencode-vm";
inline constexpr char k_default_base_url[] =
    "https://cloud.debian.org/images/cloud/trixie/20261103-2651/"
    "debian-13-genericcloud-amd64-20261103-2651.qcow2";
// The published SHA-512 of the image above belongs here. Until it is filled in,
// the pin matches no file and an install of the default image fails closed;
// VM_BASE_SHA512 (with VM_BASE_URL) overrides it.
inline constexpr char k_default_base_sha512[] =
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000";
inline constexpr std::string_view k_default_agent_user = names::k_agent_user;
inline constexpr char k_default_agent_home[] = "/var/lib/opencode-agent/home";
inline constexpr std::uint64_t k_default_base_size = 341180416;
inline constexpr std::uint64_t k_default_ssh_port = 4097;
inline constexpr std::uint64_t k_default_port_span = 100;

// The raw value of an environment variable, or none when it is absent.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
std::optional<std::string> process_environment(const std::string& name);

// Resolves the settings. Variables count only when present and non-empty;
// text variables that are not UTF-8 fall back to their defaults. Without
// VM_AGENT_HOME the agent's home comes from `getent passwd <agent_user>`
// (captured through `runner`, no sudo). `real_uid` decides use_sudo.
VmSettings resolve_settings(const EnvironmentLookup& environment, CommandRunner& runner,
                            uid_t real_uid);

}  // namespace vm
