// Checks 7 and 8 of `quarro doctor`: the programs the road runs (the bridge
// and setsid for `quarro --bridge`, git, gh and ssh for open_pr, the OpenCode
// CLI for the chat) and gh's login, whose token is never shown.
#include "cli/bridge_launch.hpp"
#include "cli/chat.hpp"
#include "cli/delegate.hpp"
#include "cli/path_bytes.hpp"
#include "doctor/checks.hpp"
#include "support/utf8.hpp"

namespace cli::doctor {
namespace {

CheckResult bridge_check() {
    const std::string program = bridge_program();
    if (is_executable_file(program)) return ok("bridge program", display(program));
    return fail("bridge program", display(program) + " not found: open_pr is disabled",
                "install quarro's package (it ships /usr/bin/quarro-bridge), or set "
                "QUARRO_BRIDGE to the bridge program");
}

CheckResult setsid_check() {
    if (auto found = find_setsid()) return ok("setsid", display(*found));
    return fail("setsid", "not found on PATH: the bridge cannot start",
                "sudo apt install util-linux");
}

CheckResult installed(const std::string& program, const std::string& package) {
    if (auto found = support::find_in_path(program)) return ok(program, display(*found));
    return fail(program, "not found on PATH", "sudo apt install " + package);
}

CheckResult gh_login_check() {
    const std::string name = "gh login";
    if (!support::find_in_path("gh"))
        return fail(name, "gh is not installed", "sudo apt install gh");
    // Its output can name the token's scopes and a part of it: never shown.
    const auto status = run_quietly({"gh", "auth", "status", "--hostname", "github.com"});
    if (status && status->exit_code() == 0) return ok(name, "gh has a login for github.com");
    return fail(name,
                status ? "gh has no working login for github.com"
                       : "`gh auth status` did not answer in time",
                "gh auth login --hostname github.com");
}

CheckResult opencode_check() {
    const std::string name = "opencode";
    const auto found = support::find_in_path("opencode");
    if (!found)
        return fail(name, "the OpenCode CLI is not installed for you (not on PATH)",
                    "sudo npm install -g opencode-ai");
    const auto form = installed_chat_form();
    if (!form)
        return warn(name,
                    display(*found) +
                        " shows no form the chat knows (neither `attach` nor `--server`), or "
                        "did not answer `--help` in time",
                    "install a current OpenCode CLI: sudo npm install -g opencode-ai");
    return ok(name, display(*found) + ", the chat runs: " +
                        (*form == ChatForm::attach_command ? "opencode attach <url> --dir <path>"
                                                           : "opencode --server <url> <path>"));
}

}  // namespace

std::optional<ChatForm> installed_chat_form() {
    // The chat's own detection, within the doctor's time limit.
    static const std::optional<ChatForm> form = []() -> std::optional<ChatForm> {
        const auto detected = detect_chat_form(k_check_time_limit);
        if (!detected) return std::nullopt;
        return *detected;
    }();
    return form;
}

std::vector<CheckResult> program_checks() {
    return {bridge_check(),
            setsid_check(),
            installed("git", "git"),
            installed("gh", "gh"),
            installed("ssh", "openssh-client"),
            gh_login_check(),
            opencode_check()};
}

}  // namespace cli::doctor
