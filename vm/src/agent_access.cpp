/*
 * Writes and removes the agent's ssh files by running install, rm, test and dd as the agent user
 * through a CommandRunner, so the changes go through run_step_command, which a recording runner
 * only prints. The rebuilt config and summary go into agent_home/.ssh and agent_vm_dir. Each run
 * gets its own directory under agent_vm_dir, holding the private key, known_hosts and status.
 * Directories are made (mode 0700) before files are installed into them, and the config is read
 * back with a size limit.
 */
#include "vm/agent_access.hpp"

#include <fmt/format.h>

#include "support/file.hpp"
#include "support/utf8.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

// The run's private key is a few hundred bytes; anything much larger in the
// human's key directory is not one.
constexpr std::size_t k_key_limit = 64 * 1024;

std::string agent_ssh_dir(const VmSettings& settings) {
    return join_path(settings.agent_home, ".ssh");
}

std::string agent_run_dir(const VmSettings& settings, std::string_view id) {
    return join_path(settings.agent_vm_dir, id);
}

// One install -d call, as the agent, makes every listed directory with mode 0700; the moved-in
// paths follow the options.
VmResult<void> make_agent_dirs(CommandRunner& runner, const VmSettings& settings,
                               std::vector<std::string> dirs) {
    std::vector<std::string> args{"-d", "-m", "0700"};
    args.insert(args.end(), std::make_move_iterator(dirs.begin()),
                std::make_move_iterator(dirs.end()));
    return runner.run_step_command(as_agent(settings, "install", std::move(args)));
}

// install -m <mode> /dev/stdin <target>, as the agent, with `text` as input.
VmResult<void> install_text(CommandRunner& runner, const VmSettings& settings, std::string text,
                            const char* mode, const std::string& target) {
    Command command = as_agent(settings, "install", {"-m", mode, "/dev/stdin", target});
    command.input = std::move(text);
    return runner.run_step_command(command);
}

// Installs `text` as `target`, or removes `target` when the text is blank.
VmResult<void> install_or_remove(CommandRunner& runner, const VmSettings& settings,
                                 std::string_view text, const char* mode,
                                 const std::string& target) {
    // Text of only white space counts as blank, so an empty summary (no ready run) removes the
    // file rather than installing an empty one.
    if (support::trim(text).empty())
        return runner.run_step_command(as_agent(settings, "rm", {"-f", target}));
    return install_text(runner, settings, std::string(text), mode, target);
}

}  // namespace

// Every command aimed at the agent's files is built here, through detached_as_user with
// agent_user.
Command as_agent(const VmSettings& settings, std::string program, std::vector<std::string> args) {
    return detached_as_user(settings, settings.agent_user, std::move(program), std::move(args));
}

std::string agent_config_path(const VmSettings& settings) {
    return join_path(agent_ssh_dir(settings), "config");
}

std::string agent_summary_path(const VmSettings& settings) {
    return join_path(settings.agent_vm_dir, "status");
}

VmResult<std::string> read_agent_config(CommandRunner& runner, const VmSettings& settings) {
    const std::string path = agent_config_path(settings);
    // When test -f does not succeed (no file, or not a regular one), the config reads as empty
    // text.
    if (!runner.run_quiet(as_agent(settings, "test", {"-f", path}))) return std::string();
    // One read of at most one byte more than the limit: a larger file is
    // known to be too large without reading the rest of it.
    TRY_ASSIGN(std::string text,
               capture_command(runner, as_agent(settings, "dd",
                                                {"if=" + path, "iflag=nofollow,fullblock",
                                                 fmt::format("bs={}", k_agent_config_limit + 1),
                                                 "count=1", "status=none"})));
    // With bs = limit + 1 and count=1, a file of exactly the limit passes, while a larger one
    // yields limit + 1 bytes and is refused.
    if (text.size() > k_agent_config_limit)
        return fail_with(fmt::format(
            "{} is larger than 1 MiB; quarro vm does not rewrite it — shorten it", display(path)));
    return text;
}

VmResult<void> install_agent_files(CommandRunner& runner, const VmSettings& settings,
                                   const SshConfigTexts& texts) {
    // Both directories exist before either file is installed; the config gets 0600, the summary
    // 0644.
    TRY(make_agent_dirs(runner, settings, {agent_ssh_dir(settings), settings.agent_vm_dir}));
    TRY(install_or_remove(runner, settings, texts.config, "0600", agent_config_path(settings)));
    return install_or_remove(runner, settings, texts.summary, "0644", agent_summary_path(settings));
}

VmResult<void> add_run_files(CommandRunner& runner, const VmSettings& settings, std::string_view id,
                             const std::string& key, const std::string& known_hosts) {
    TRY(make_agent_dirs(runner, settings, {agent_ssh_dir(settings), settings.agent_vm_dir}));
    const std::string run_dir = agent_run_dir(settings, id);
    // The run's own directory is made after agent_vm_dir, its parent, exists.
    TRY(make_agent_dirs(runner, settings, {run_dir}));
    // The human's key directory is closed to the agent: the key is read here
    // and handed over on the agent's standard input.
    auto key_text = support::read_file(key);
    if (!key_text) return fail_with(fmt::format("read {}", display(key)), key_text.error());
    // A file above 64 KiB is refused before it reaches the agent's input.
    if (key_text->size() > k_key_limit)
        return fail_with(fmt::format("{} is not an ssh key (too large)", display(key)));
    TRY(install_text(runner, settings, std::move(*key_text), "0600",
                     join_path(run_dir, "id_ed25519")));
    // Unlike the config, known_hosts goes through install_text, so it is installed even when
    // empty.
    return install_text(runner, settings, known_hosts, "0644", join_path(run_dir, "known_hosts"));
}

VmResult<void> add_run_status(CommandRunner& runner, const VmSettings& settings,
                              const RunRecord& record) {
    return install_text(runner, settings, run_status_text(record), "0644",
                        join_path(agent_run_dir(settings, record.id), "status"));
}

VmResult<void> remove_run_files(CommandRunner& runner, const VmSettings& settings,
                                std::string_view id) {
    // "--" ends rm's options, so the path is never read as one; rm -rf of a missing directory
    // succeeds.
    return runner.run_step_command(
        as_agent(settings, "rm", {"-rf", "--", agent_run_dir(settings, id)}));
}

// Deletes id_ed25519 and known_hosts lying directly in agent_vm_dir, not in a run's directory; rm
// -f makes a missing file success, and the first failed step stops the loop.
VmResult<void> remove_legacy_files(CommandRunner& runner, const VmSettings& settings) {
    for (const char* name : {"id_ed25519", "known_hosts"}) {
        TRY(runner.run_step_command(
            as_agent(settings, "rm", {"-f", join_path(settings.agent_vm_dir, name)})));
    }
    return {};
}

}  // namespace vm
