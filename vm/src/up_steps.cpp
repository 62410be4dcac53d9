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
    const RunNames& n = context.names;
    if (context.settings.dry_run) {
        say(host.console(),
            fmt::format("    would reserve run {} on ssh port {}", n.id, context.port));
        return {};
    }
    TRY(save_record(context.settings, new_record(context.settings, n.id, context.port)));
    say(host.console(), fmt::format("    recorded {}", display(n.record_file)));
    return {};
}

VmResult<void> host_directories_step(UpContext& context, Host& host) {
    const VmSettings& s = context.settings;
    return host.runner(run_mode(s))
        .run_step_command(privileged(
            s, "install",
            {"-d", "-m", "0755", "-o", "root", "-g", "root", s.root, s.images_dir, s.runs_dir}));
}

VmResult<void> ssh_key_step(UpContext& context, Host& host) {
    if (context.settings.dry_run) {
        context.public_key = k_dry_run_pubkey;
        return {};
    }
    const RunNames& n = context.names;
    if (auto made = create_directories(n.key_dir, 0700); !made)
        return fail_with(fmt::format("create {}", display(n.key_dir)), made.error());
    const std::string public_key = n.key + ".pub";
    (void)remove_file_if_present(n.key);
    (void)remove_file_if_present(public_key);
    TRY(host.runner(RunMode::real)
            .run_step_command(plain("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C",
                                                   "opencode-vm-" + n.id, "-f", n.key})));
    auto text = support::read_file(public_key);
    if (!text) return fail_with(fmt::format("read {}", display(public_key)), text.error());
    const std::string decoded = display(*text);
    context.public_key = std::string(support::trim(decoded));
    if (context.public_key.empty())
        return fail_with(fmt::format("{} is empty", display(public_key)));
    for (const std::string* path : {&n.key, &public_key}) {
        if (::chmod(path->c_str(), 0600) != 0)
            return fail_with(fmt::format("chmod {}", display(*path)), support::last_os_error());
    }
    return {};
}

VmResult<void> run_directory_step(UpContext& context, Host& host) {
    const VmSettings& s = context.settings;
    const RunNames& n = context.names;
    CommandRunner& runner = host.runner(run_mode(s));
    const auto work = [&](const char* name) { return join_path(context.work_dir, name); };
    TRY(runner.run_step_command(privileged(
        s, "install", {"-d", "-m", "0755", "-o", s.qemu_user, "-g", s.qemu_user, n.run_dir})));
    TRY(runner.run_step_command(
        privileged(s, "install", {"-m", "0644", work("seed.iso"), work("user-data"), n.run_dir})));
    TRY(runner.run_step_command(
        as_user(s, s.qemu_user, "qemu-img",
                {"create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", s.base_image,
                 join_path(n.run_dir, "run.qcow2"), context.disk})));
    const MetaEnv meta{n.id, n.domain, n.alias, context.port, context.mem, local_rfc3339_now()};
    TRY(write_text_file(work("meta.env"), meta_env_text(meta)));
    return runner.run_step_command(
        privileged(s, "install", {"-m", "0644", work("meta.env"), n.run_dir}));
}

}  // namespace vm
