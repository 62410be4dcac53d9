// quarro vm ... and quarro opencode ...: both replace `quarro`.
#include "cli/agent_account.hpp"
#include "cli/commands.hpp"
#include "cli/delegate.hpp"
#include "cli/path_bytes.hpp"
#include "cli/replace_process.hpp"
#include "cli/usage.hpp"
#include "names/shared_names.hpp"

namespace cli {

int run_vm(const std::vector<std::string>& args) {
    const std::string path = vm_program_path();
    // The path is tested before the process is replaced. A missing or non-executable VM program
    // therefore ends with the not-found exit status and the install hint.
    if (!is_executable_file(path))
        return report(stop_with(display(path) +
                                    " not found \u2014 install opencode-quarro or build the dev "
                                    "binary with `" +
                                    k_vm_build_command + "` and set " + k_vm_variable,
                                k_exit_not_found));
    return report(replace_process(vm_command(path, args), display(path)));
}

int run_opencode(const std::vector<std::string>& args) {
    const auto home = lookup_agent_home();
    // Without the agent account's home there is no working directory for the sudo command, so the
    // command stops here with a plain error.
    if (!home) return report(stop_with("user " + std::string(names::k_agent_user) + " not found"));
    return report(replace_process(opencode_command(*home, args),
                                  "opencode as " + std::string(names::k_agent_user)));
}

}  // namespace cli
