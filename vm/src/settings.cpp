/*
 * Resolves VmSettings from an environment lookup, falling back to a built-in default whenever a
 * variable is unset or empty. Path variables are taken as raw bytes, text variables must also be
 * valid UTF-8, and numbers that fail to parse fall back to their default. When VM_AGENT_HOME is
 * not given, the agent's home comes from a getent passwd query run through the command runner. The
 * SSH port range is clamped to at most 65535. process_environment is the lookup backed by the real
 * process environment.
 */
#include "vm/settings.hpp"

#include <algorithm>
#include <cstdlib>

#include "support/utf8.hpp"
#include "vm/command.hpp"
#include "vm/runner.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

// A path variable: raw bytes, set only when non-empty.
std::optional<std::string> path_variable(const EnvironmentLookup& environment,
                                         const std::string& name) {
    auto value = environment(name);
    // An empty variable counts as unset, so VM_ROOT= still yields the default root.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// A text variable: also must be valid UTF-8.
std::optional<std::string> text_variable(const EnvironmentLookup& environment,
                                         const std::string& name) {
    auto value = path_variable(environment, name);
    // Invalid UTF-8 is treated as unset rather than as an error, so the caller's fallback applies.
    if (!value || !support::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::string text_or(const EnvironmentLookup& environment, const std::string& name,
                    std::string_view fallback) {
    return text_variable(environment, name).value_or(std::string(fallback));
}

std::uint64_t unsigned_or(const EnvironmentLookup& environment, const std::string& name,
                          std::uint64_t fallback) {
    const auto text = text_variable(environment, name);
    if (!text) return fallback;
    // A value that does not parse falls back silently; for example, VM_BASE_SIZE=abc gives the
    // default size.
    return parse_u64(*text).value_or(fallback);
}

bool dry_run_from(const EnvironmentLookup& environment) {
    const auto value = text_variable(environment, "DRY_RUN");
    // Only these four exact spellings turn dry run on; 'TRUE', 'Yes' or '0' leave it off.
    return value && (*value == "1" || *value == "on" || *value == "yes" || *value == "true");
}

std::string state_dir_from(const EnvironmentLookup& environment) {
    // VM_STATE wins, then XDG_STATE_HOME, then HOME/.local/state. With no usable HOME, the path is
    // relative to the working directory under '.'.
    if (auto state = path_variable(environment, "VM_STATE")) return *state;
    if (auto xdg = path_variable(environment, "XDG_STATE_HOME"))
        return join_path(*xdg, "opencode-vm");
    const std::string home = path_variable(environment, "HOME").value_or(".");
    return join_path(join_path(home, ".local/state"), "opencode-vm");
}

// The home field of `getent passwd <user>`: the sixth colon-separated field of
// its first line; none when getent cannot run, fails or has no such field.
std::optional<std::string> home_from_getent(CommandRunner& runner, const std::string& user) {
    const auto output = runner.capture_with_status(plain("getent", {"passwd", user}));
    if (!output || output->status != 0) return std::nullopt;
    std::string_view line = output->stdout_bytes;
    // Only the first line counts. When there is no newline, find returns npos and substr keeps the
    // whole text.
    line = line.substr(0, line.find('\n'));
    // Skipping five colons leaves the view at the sixth field. For example,
    // 'agent:x:1000:1000::/home/agent:/bin/bash' yields '/home/agent'.
    for (int field = 0; field < 5; ++field) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        line.remove_prefix(colon + 1);
    }
    const std::string_view home = line.substr(0, line.find(':'));
    // An empty home field counts as absent, so the caller's default home applies.
    if (home.empty()) return std::nullopt;
    return std::string(home);
}

}  // namespace

std::optional<std::string> process_environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

VmSettings resolve_settings(const EnvironmentLookup& environment, CommandRunner& runner,
                            uid_t real_uid) {
    VmSettings s;
    s.root = path_variable(environment, "VM_ROOT").value_or(k_default_root);
    s.images_dir = join_path(s.root, "images");
    s.runs_dir = join_path(s.root, "runs");
    s.base_image = join_path(s.images_dir, "base.qcow2");
    s.libvirt_uri = text_or(environment, "LIBVIRT_URI", k_default_libvirt_uri);
    s.qemu_user = text_or(environment, "VM_QEMU_USER", k_default_qemu_user);
    s.domain_prefix = text_or(environment, "VM_DOMAIN_PREFIX", k_default_domain_prefix);
    s.base_url = text_or(environment, "VM_BASE_URL", k_default_base_url);
    s.base_sha512 = text_or(environment, "VM_BASE_SHA512", k_default_base_sha512);
    s.state_dir = state_dir_from(environment);
    s.agent_user = text_or(environment, "VM_AGENT_USER", k_default_agent_user);
    if (auto home = path_variable(environment, "VM_AGENT_HOME")) {
        s.agent_home = *home;
    } else {
        // getent runs only when VM_AGENT_HOME is unset or empty.
        s.agent_home = home_from_getent(runner, s.agent_user).value_or(k_default_agent_home);
    }
    s.agent_vm_dir = join_path(join_path(s.agent_home, ".ssh"), "opencode-vm");
    s.base_size = unsigned_or(environment, "VM_BASE_SIZE", k_default_base_size);

    constexpr std::uint64_t k_port_limit = 65535;
    const std::uint64_t start = unsigned_or(environment, "VM_SSH_PORT", k_default_ssh_port);
    // The default maximum is min(start, 65535 − span) + span, so it never passes 65535. With a
    // span of 10, start 2222 gives 2232 and start 65530 gives 65535.
    const std::uint64_t default_max =
        std::min(start, k_port_limit - k_default_port_span) + k_default_port_span;
    const std::uint64_t max = unsigned_or(environment, "VM_SSH_PORT_MAX", default_max);
    // Clamping before the narrowing cast stops a value like 70000 from wrapping. The maximum is
    // raised to at least the start port, so VM_SSH_PORT_MAX=100 with start 2222 gives 2222.
    s.ssh_port = static_cast<std::uint16_t>(std::min(start, k_port_limit));
    s.ssh_port_max = static_cast<std::uint16_t>(
        std::min(std::max<std::uint64_t>(s.ssh_port, max), k_port_limit));

    s.dry_run = dry_run_from(environment);
    s.domain_type = domain_type_from(text_variable(environment, "VM_DOMAIN_TYPE"));
    // Any non-root real UID runs privileged commands through sudo.
    s.use_sudo = real_uid != 0;
    return s;
}

}  // namespace vm
