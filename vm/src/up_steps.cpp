/*
 * Steps that prepare host files for a run. Reserve saves a record holding the run's port. Host
 * directories creates the root, images and runs directories, owned by root with mode 0755. The ssh
 * key step makes a fresh ed25519 key pair and keeps the trimmed public key line in the context.
 * The run directory step makes a 0700 directory owned by the qemu user and copies in the seed and
 * user-data. It then creates a qcow2 overlay on the base image at the requested disk size and
 * installs meta.env. Files are staged in the work directory and copied with privileged install;
 * the recording host only prints or returns a fixed public key.
 */
#include "vm/up_steps.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file.hpp"
#include "support/utf8.hpp"
#include "vm/clock.hpp"
#include "vm/files.hpp"
#include "vm/record_store.hpp"
#include "vm/run_dirs.hpp"
#include "vm/templates.hpp"
#include "vm/values.hpp"
#include "vm/work_dir.hpp"

namespace vm {

VmResult<void> reserve_step(UpContext& context, Host& host) {
    return host.reserve_run(context.settings, context.names, context.port);
}

VmResult<void> SystemHost::reserve_run(const VmSettings& settings, const RunNames& names,
                                       std::uint16_t port) {
    // Overwrites any saved record for this id; the start step calls this again after moving the
    // run to another port.
    TRY(save_record(settings, new_record(settings, names.id, port)));
    say(console(), fmt::format("    recorded {}", display(names.record_file)));
    return {};
}

VmResult<void> RecordingHost::reserve_run(const VmSettings&, const RunNames& names,
                                          std::uint16_t port) {
    say(console(), fmt::format("    would reserve run {} on ssh port {}", names.id, port));
    return {};
}

VmResult<void> host_directories_step(UpContext& context, Host& host) {
    const VmSettings& s = context.settings;
    return host.runner().run_step_command(privileged(
        s, "install",
        {"-d", "-m", "0755", "-o", "root", "-g", "root", s.root, s.images_dir, s.runs_dir}));
}

VmResult<void> ssh_key_step(UpContext& context, Host& host) {
    TRY_ASSIGN(context.public_key, host.create_key_pair(context.names));
    return {};
}

VmResult<std::string> SystemHost::create_key_pair(const RunNames& n) {
    // The key directory is made with mode 0700.
    if (auto made = create_directories(n.key_dir, 0700); !made)
        return fail_with(fmt::format("create {}", display(n.key_dir)), made.error());
    const std::string public_key = n.key + ".pub";
    (void)remove_file_if_present(n.key);
    (void)remove_file_if_present(public_key);
    // -q keeps ssh-keygen quiet, and -C labels the key with the run id.
    TRY(runner().run_step_command(plain("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C",
                                                       "opencode-vm-" + n.id, "-f", n.key})));
    auto text = support::read_file(public_key);
    if (!text) return fail_with(fmt::format("read {}", display(public_key)), text.error());
    const std::string decoded = display(*text);
    // Trimmed so the trailing newline is not part of the returned line.
    std::string line(support::trim(decoded));
    if (line.empty()) return fail_with(fmt::format("{} is empty", display(public_key)));
    // Both the private and the public key get mode 0600.
    for (const std::string* path : {&n.key, &public_key}) {
        if (::chmod(path->c_str(), 0600) != 0)
            return fail_with(fmt::format("chmod {}", display(*path)), support::last_os_error());
    }
    return line;
}

VmResult<std::string> RecordingHost::create_key_pair(const RunNames&) {
    return std::string(k_dry_run_pubkey);
}

VmResult<void> run_directory_step(UpContext& context, Host& host) {
    const VmSettings& s = context.settings;
    const RunNames& n = context.names;
    CommandRunner& runner = host.runner();
    const auto work = [&](const char* name) { return join_path(context.work_dir, name); };
    // The guest's disk holds its host key and everything the agent puts
    // there: the run directory is the hypervisor's account's alone, and
    // every file in it is made with its final, private mode.
    TRY(runner.run_step_command(privileged(
        s, "install", {"-d", "-m", "0700", "-o", s.qemu_user, "-g", s.qemu_user, n.run_dir})));
    TRY(runner.run_step_command(
        privileged(s, "install", {"-m", "0600", work("seed.iso"), work("user-data"), n.run_dir})));
    // Run as the qemu user so the overlay belongs to that account; -F names the backing file's
    // format as qcow2.
    TRY(runner.run_step_command(
        as_user(s, s.qemu_user, "qemu-img",
                {"create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", s.base_image,
                 join_path(n.run_dir, "run.qcow2"), context.disk})));
    return install_meta_env(context, host);
}

// Writes meta.env with the current port and a fresh timestamp, then installs it with mode 0600.
// The start step calls this again after a port move.
VmResult<void> install_meta_env(UpContext& context, Host& host) {
    const RunNames& n = context.names;
    const std::string path = join_path(context.work_dir, "meta.env");
    const MetaEnv meta{n.id, n.domain, n.alias, context.port, context.mem, local_rfc3339_now()};
    TRY(write_text_file(path, meta_env_text(meta)));
    return host.runner().run_step_command(
        privileged(context.settings, "install", {"-m", "0600", path, n.run_dir}));
}

}  // namespace vm
