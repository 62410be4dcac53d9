/*
 * Host-side helpers for a VM run: checking that sudo works, privileged test and cat, getent and
 * systemctl queries, looking up programs along a PATH string, and building and running the ssh
 * command that reaches the guest. Most helpers take a CommandRunner and hand it a built Command,
 * so the caller decides how commands run. find_program is the exception: it stats the filesystem
 * directly and runs nothing. ssh_to_guest builds its command with ssh_to_guest_command, runs it
 * with inherited stdio, and turns a launch failure into an error that names the rendered command.
 */
#include "vm/host_checks.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

namespace vm {

// When use_sudo is off nothing runs and the result is success. Otherwise `sudo -v` runs with the
// terminal inherited, so it can prompt. Failing to launch it and a non-zero exit status give
// separate errors.
VmResult<void> validate_sudo(CommandRunner& runner, const VmSettings& settings) {
    if (!settings.use_sudo) return {};
    const auto status = runner.run_inherited(plain("sudo", {"-v"}));
    if (!status) return fail_with("sudo -v", status.error());
    if (*status != 0) return fail_with("sudo is not usable");
    return {};
}

bool privileged_test(CommandRunner& runner, const VmSettings& settings, std::string flag,
                     std::string path) {
    return runner.run_quiet(privileged(settings, "test", {std::move(flag), std::move(path)}));
}

VmResult<std::string> privileged_cat(CommandRunner& runner, const VmSettings& settings,
                                     std::string path) {
    return capture_command(runner, privileged(settings, "cat", {std::move(path)}));
}

bool getent_exists(CommandRunner& runner, std::vector<std::string> args) {
    return runner.run_quiet(plain("getent", std::move(args)));
}

// Tries each socket unit with is-enabled, then is-active, and stops at the first query that
// succeeds; for example, a disabled but active virqemud.socket still counts. The result is false
// only after all four queries fail.
bool libvirt_socket_enabled(CommandRunner& runner) {
    for (const char* unit : {"libvirtd.socket", "virtqemud.socket"}) {
        for (const char* query : {"is-enabled", "is-active"}) {
            if (runner.run_quiet(plain("systemctl", {query, "--quiet", unit}))) return true;
        }
    }
    return false;
}

namespace {

// A path counts only when stat, which follows symlinks, finds a regular file with any of the three
// execute bits set; directories and missing paths give false. The bits come from the mode alone,
// so the current user's own permission is not consulted.
bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

// A name holding a slash is checked as a path and PATH is skipped. Otherwise each colon-separated
// entry is tried in order, and an empty entry means the current directory: "/usr/bin::/bin" checks
// /usr/bin, then ".", then /bin. With PATH unset, nothing is found.
bool find_program(std::string_view name, const std::optional<std::string>& path_variable) {
    if (name.empty()) return false;
    if (name.find('/') != std::string_view::npos) return is_executable_file(std::string(name));
    if (!path_variable) return false;
    std::string_view dirs = *path_variable;
    for (;;) {
        const std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        if (is_executable_file(dir + "/" + std::string(name))) return true;
        // The last segment has no colon after it, so the loop ends here once that segment has been
        // checked.
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

// PATH is read from the environment on each call. When it is unset, only names containing a slash
// can be found.
bool find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    return find_program(name, path != nullptr ? std::optional<std::string>(path) : std::nullopt);
}

// The remote arguments go after the destination, so ssh sends them as the remote command. The
// guest is reached as user agent through the given port on 127.0.0.1.
Command ssh_to_guest_command(const std::string& key, std::uint16_t port,
                             const std::vector<std::string>& remote_args,
                             std::chrono::seconds time_limit) {
    // Nothing of the human's ssh set-up: no configuration file (-F /dev/null),
    // no agent (-a, IdentityAgent none), no X11 (-x), no forwardings, no
    // prompt; only the run's own key.
    std::vector<std::string> args{"-F",
                                  "/dev/null",
                                  "-a",
                                  "-x",
                                  "-o",
                                  "ClearAllForwardings=yes",
                                  "-o",
                                  "IdentityAgent=none",
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=/dev/null",
                                  "-o",
                                  "LogLevel=ERROR",
                                  "-o",
                                  "ConnectTimeout=3",
                                  "-o",
                                  "IdentitiesOnly=yes",
                                  "-i",
                                  key,
                                  "-p",
                                  std::to_string(port),
                                  "agent@127.0.0.1"};
    args.insert(args.end(), remote_args.begin(), remote_args.end());
    Command command = plain("ssh", std::move(args));
    // Both fields are set for the runner to act on. ssh_to_guest returns the exit status as it is,
    // so ssh's own 255 on a connection failure reaches the caller unchanged.
    command.detached = true;
    command.time_limit = time_limit;
    return command;
}

VmResult<int> ssh_to_guest(CommandRunner& runner, const std::string& key, std::uint16_t port,
                           const std::vector<std::string>& remote_args,
                           std::chrono::seconds time_limit) {
    const Command command = ssh_to_guest_command(key, port, remote_args, time_limit);
    auto status = runner.run_inherited(command);
    if (!status)
        return fail_with(fmt::format("{}: {}", render_command(command), status.error().message()));
    return *status;
}

}  // namespace vm
