// The check families of `quarro doctor` and what they share. Each family
// only reads: it never prompts, runs sudo only with -n and never runs a root
// step, and every program it starts has a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/chat.hpp"
#include "cli/doctor.hpp"
#include "cli/idmap.hpp"
#include "cli/server_sidecar.hpp"
#include "support/process.hpp"

namespace cli::doctor {

// How long any one program the checks start may take.
inline constexpr std::chrono::milliseconds k_check_time_limit{4000};

// What the first checks found that later ones need.
struct Findings {
    std::optional<IdPair> agent;
    std::optional<ServerSidecar> sidecar;
    std::optional<std::string> current_directory;  // canonical
};

// Runs `argv` (looked up on PATH) with its output captured, standard input
// empty, LC_ALL=C and the time limit; absent when it could not start or did
// not end in time.
std::optional<support::ProcessOutput> run_quietly(std::vector<std::string> argv);

CheckResult ok(std::string name, std::string detail);
CheckResult warn(std::string name, std::string detail, std::string fix);
CheckResult fail(std::string name, std::string detail, std::string fix);

// 1-4: the agent account and group, the sidecar, the agent server, the
// coding root.
std::vector<CheckResult> agent_checks(Findings& findings);

// 5: sudo for quarro's root steps.
std::vector<CheckResult> sudo_checks();

// 6: the current directory.
std::vector<CheckResult> project_checks(const Findings& findings);

// The form of the OpenCode CLI on PATH, read once from its --help as the chat
// reads it; absent when it shows none or did not answer in time.
std::optional<ChatForm> installed_chat_form();

// 7-8: the programs of the road and the gh login.
std::vector<CheckResult> program_checks();

// 9: what `quarro vm` needs.
std::vector<CheckResult> vm_checks();

}  // namespace cli::doctor
