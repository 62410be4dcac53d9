#include "vm/agent_access.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "support/random.hpp"
#include "support/utf8.hpp"
#include "vm/host_checks.hpp"
#include "vm/values.hpp"

namespace vm {

namespace {

constexpr mode_t k_stage_mode = 0711;
constexpr mode_t k_staged_file_mode = 0644;

std::string agent_ssh_dir(const VmSettings& settings) {
    return join_path(settings.agent_home, ".ssh");
}

std::string agent_run_dir(const VmSettings& settings, std::string_view id) {
    return join_path(settings.agent_vm_dir, id);
}

// install [-d] -m <mode> -o A -g A <paths...>, as the agent.
Command agent_install(const VmSettings& settings, std::vector<std::string> flags,
                      std::vector<std::string> paths) {
    std::vector<std::string> args = std::move(flags);
    args.insert(args.end(), {"-o", settings.agent_user, "-g", settings.agent_user});
    args.insert(args.end(), std::make_move_iterator(paths.begin()),
                std::make_move_iterator(paths.end()));
    return as_agent(settings, "install", std::move(args));
}

VmResult<void> make_agent_dirs(CommandRunner& runner, const VmSettings& settings) {
    return runner.run_step_command(agent_install(settings, {"-d", "-m", "0700"},
                                                 {agent_ssh_dir(settings), settings.agent_vm_dir}));
}

// Installs `text` as `target` (mode `mode`) through stage/<name>, or removes
// `target` when the text is blank.
VmResult<void> install_or_remove(CommandRunner& runner, const VmSettings& settings,
                                 const std::string& stage, std::string_view name,
                                 std::string_view text, const char* mode,
                                 const std::string& target) {
    if (support::trim(text).empty())
        return runner.run_step_command(as_agent(settings, "rm", {"-f", target}));
    return runner.run_step_command(
        agent_install(settings, {"-m", mode}, {join_path(stage, name), target}));
}

}  // namespace

Command as_agent(const VmSettings& settings, std::string program, std::vector<std::string> args) {
    return as_user(settings, settings.agent_user, std::move(program), std::move(args));
}

VmResult<std::string> prepare_agent_stage(const WorkDir& work) {
    if (::chmod(work.path().c_str(), k_stage_mode) != 0)
        return fail_with(fmt::format("create {}", display(work.path())), support::last_os_error());
    const std::string stage = work.file("agent-" + support::random_alphanumeric(24));
    if (::mkdir(stage.c_str(), k_stage_mode) != 0 || ::chmod(stage.c_str(), k_stage_mode) != 0)
        return fail_with(fmt::format("create {}", display(stage)), support::last_os_error());
    return stage;
}

std::string agent_config_path(const VmSettings& settings) {
    return join_path(agent_ssh_dir(settings), "config");
}

std::string agent_summary_path(const VmSettings& settings) {
    return join_path(settings.agent_vm_dir, "status");
}

VmResult<std::string> read_agent_config(CommandRunner& runner, const VmSettings& settings) {
    const std::string path = agent_config_path(settings);
    if (!runner.run_quiet(as_agent(settings, "test", {"-f", path}))) return std::string();
    return capture_command(runner, as_agent(settings, "cat", {path}));
}

VmResult<void> install_agent_files(CommandRunner& runner, const VmSettings& settings,
                                   const SshConfigTexts& texts, const std::string& stage) {
    TRY(make_agent_dirs(runner, settings));
    TRY(write_text_file(join_path(stage, "ssh_config"), texts.config, k_staged_file_mode));
    TRY(write_text_file(join_path(stage, "status"), texts.summary, k_staged_file_mode));
    TRY(install_or_remove(runner, settings, stage, "ssh_config", texts.config, "0600",
                          agent_config_path(settings)));
    return install_or_remove(runner, settings, stage, "status", texts.summary, "0644",
                             agent_summary_path(settings));
}

VmResult<void> add_run_files(CommandRunner& runner, const VmSettings& settings, std::string_view id,
                             const std::string& key, const std::string& stage) {
    TRY(make_agent_dirs(runner, settings));
    const std::string run_dir = agent_run_dir(settings, id);
    TRY(runner.run_step_command(agent_install(settings, {"-d", "-m", "0700"}, {run_dir})));
    // The human's key directory is closed to the agent: root hands a copy,
    // owned by the agent, into the stage.
    const std::string staged_key = join_path(stage, "id_ed25519");
    TRY(runner.run_step_command(privileged(
        settings, "install",
        {"-m", "0600", "-o", settings.agent_user, "-g", settings.agent_user, key, staged_key})));
    TRY(runner.run_step_command(
        agent_install(settings, {"-m", "0600"}, {staged_key, join_path(run_dir, "id_ed25519")})));
    return runner.run_step_command(
        agent_install(settings, {"-m", "0644"},
                      {join_path(stage, "known_hosts"), join_path(run_dir, "known_hosts")}));
}

VmResult<void> add_run_status(CommandRunner& runner, const VmSettings& settings,
                              const RunRecord& record, const std::string& stage) {
    const std::string staged = join_path(stage, "run-status");
    TRY(write_text_file(staged, run_status_text(record), k_staged_file_mode));
    return runner.run_step_command(
        agent_install(settings, {"-m", "0644"},
                      {staged, join_path(agent_run_dir(settings, record.id), "status")}));
}

VmResult<void> remove_run_files(CommandRunner& runner, const VmSettings& settings,
                                std::string_view id) {
    return runner.run_step_command(
        as_agent(settings, "rm", {"-rf", "--", agent_run_dir(settings, id)}));
}

VmResult<void> remove_legacy_files(CommandRunner& runner, const VmSettings& settings) {
    for (const char* name : {"id_ed25519", "known_hosts"}) {
        TRY(runner.run_step_command(
            as_agent(settings, "rm", {"-f", join_path(settings.agent_vm_dir, name)})));
    }
    return {};
}

}  // namespace vm
