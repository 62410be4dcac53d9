// Check 5 of `quarro doctor`: whether sudo runs quarro's root steps, asked
// with `sudo -n -l`, which lists and never runs anything nor prompts.
#include <unistd.h>

#include <array>

#include "cli/own_executable.hpp"
#include "cli/path_bytes.hpp"
#include "doctor/checks.hpp"
#include "support/utf8.hpp"

namespace cli::doctor {
namespace {

// Each hidden root step is checked on its own, both in the listing and by its own `sudo -n -l`
// call below.
constexpr std::array<std::string_view, 4> k_root_steps = {"__mount-export", "__unmount-export",
                                                          "__bridge-dir", "__busy-holders"};

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Builds the sudoers line to suggest, one command pattern per root step; with USER unset and exe
// "/usr/bin/quarro" it reads "<you> ALL=(root) /usr/bin/quarro __mount-export *, /usr/bin/quarro
// __unmount-export *, …".
std::string rule_for(const std::string& exe) {
    const char* user = std::getenv("USER");
    std::string commands;
    for (const std::string_view step : k_root_steps)
        commands += (commands.empty() ? "" : ", ") + exe + " " + std::string(step) + " *";
    return "add with `sudo visudo -f /etc/sudoers.d/quarro`: " +
           std::string(user != nullptr ? user : "<you>") + " ALL=(root) " + commands;
}

}  // namespace

std::vector<CheckResult> sudo_checks() {
    const std::string name = "sudo";
    auto exe = own_executable();
    if (!exe)
        return {fail(name, "could not locate the quarro binary: " + exe.error().message(),
                     "run quarro by its installed path")};
    const std::string program = display(*exe);
    // `-n` makes sudo fail rather than prompt, so a rule that needs a password shows up as a
    // nonzero exit here.
    const auto listing = run_quietly({"sudo", "-n", "-l"});
    if (!listing)
        return {fail(name, "sudo is not installed or did not answer", "apt install sudo")};
    // A nonzero exit means either a password is needed just to list, which is only a warning, or
    // sudo refuses listing outright, which fails the check.
    if (listing->exit_code() != 0) {
        const std::string said(support::trim(support::decode_utf8_lossy(listing->stderr_bytes)));
        if (said.find("password is required") != std::string::npos)
            return {
                warn(name,
                     "sudo asks for a password even to list your rules, so whether it runs "
                     "quarro's root steps is unknown",
                     "check with `sudo -l`; to run them without a password: " + rule_for(program))};
        return {fail(name,
                     "you may not run quarro's root steps through sudo" +
                         (said.empty() ? std::string() : " (" + said + ")"),
                     rule_for(program))};
    }
    const std::string text = support::decode_utf8_lossy(listing->stdout_bytes);
    std::vector<std::string> refused;
    std::vector<std::string> asking;
    for (const std::string_view step : k_root_steps) {
        // Asking sudo about the exact command exits 0 only if that command is permitted, which the
        // verdict combines with the listing text.
        const auto allowed = run_quietly({"sudo", "-n", "-l", *exe, std::string(step)});
        const bool yes = allowed && allowed->exit_code() == 0;
        switch (judge_sudo_step(text, program, step, yes)) {
            case SudoVerdict::not_allowed:
                refused.emplace_back(step);
                break;
            case SudoVerdict::asks_password:
                asking.emplace_back(step);
                break;
            case SudoVerdict::without_password:
                break;
        }
    }
    // Any refused step outweighs steps that merely ask for a password; asking is still reported as
    // ok, since the export prompts once anyway.
    if (!refused.empty())
        return {fail(name,
                     "sudo does not allow the root steps " + joined(refused) + " of " + program,
                     rule_for(program))};
    if (!asking.empty())
        return {ok(name, "sudo runs the root steps of " + program +
                             " after asking for your password (" + joined(asking) + ")")};
    return {ok(name, "sudo runs the root steps of " + program + " without a password")};
}

}  // namespace cli::doctor
