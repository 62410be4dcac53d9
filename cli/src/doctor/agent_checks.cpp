// Checks 1-4 of `quarro doctor`: the agent account and its group, the server
// sidecar, the agent server and the coding root, judged by the same rules
// the export and its root step apply.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/account_facts.hpp"
#include "cli/open_without_links.hpp"
#include "cli/path_bytes.hpp"
#include "cli/root_step_rules.hpp"
#include "cli/server_probe.hpp"
#include "cli/usage.hpp"
#include "doctor/checks.hpp"
#include "names/shared_names.hpp"
#include "support/utf8.hpp"

namespace cli::doctor {
namespace {

// The agent's user name as a std::string, so the messages below can join it with +.
const std::string k_agent(names::k_agent_user);

std::string user_name() {
    const char* name = std::getenv("USER");
    // Falls back to the numeric real uid when USER is unset or empty, so the usermod hint still
    // has a user to name.
    return name != nullptr && *name != '\0' ? name : std::to_string(::getuid());
}

// The message of a refusal "what: why — fix", split at its dash.
std::pair<std::string, std::string> split_refusal(std::string message) {
    // A refusal may carry the "quarro: " prefix and trailing newlines of a printed message, and
    // both are dropped before splitting. For example, "quarro: x is bad — do y\n" becomes {"x is
    // bad", "do y"}. With no dash, the fix is empty.
    constexpr std::string_view k_prefix = "quarro: ";
    if (message.rfind(k_prefix, 0) == 0) message.erase(0, k_prefix.size());
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    const std::string dash = " \u2014 ";
    const std::size_t at = message.find(dash);
    if (at == std::string::npos) return {message, ""};
    return {message.substr(0, at), message.substr(at + dash.size())};
}

bool in_own_groups(gid_t gid) {
    // getgroups(0, nullptr) only asks for the count. A failing or zero count leaves the list
    // empty, so only the effective gid is compared. A failure of the second call counts as not
    // being in the group.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && ::getgroups(count, groups.data()) < 0) return false;
    return ::getegid() == gid || std::find(groups.begin(), groups.end(), gid) != groups.end();
}

CheckResult group_check(const IdPair& agent) {
    const std::string name = "agent group";
    if (in_own_groups(agent.gid))
        return ok(name, "you are in the agent's group (gid " + std::to_string(agent.gid) + ")");
    return fail(name, "you are not in the agent's group (gid " + std::to_string(agent.gid) + ")",
                "sudo usermod -aG " + k_agent + " " + user_name() + ", then log in again");
}

// The sidecar's lines; `findings.sidecar` is set when it could be read.
std::vector<CheckResult> sidecar_checks(Findings& findings) {
    const std::string name = "server sidecar";
    const std::string path = k_sidecar_path;
    const std::string start = "sudo systemctl start " + k_agent;
    struct stat st;
    // Each early return gives a single line and leaves findings.sidecar unset, which later makes
    // agent_checks skip the server probe.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {fail(name, "no server sidecar at " + path, start)};
    // access tests with the real user and group IDs. When the sidecar exists but cannot be read,
    // errno's text is reported.
    if (::access(path.c_str(), R_OK) != 0)
        return {fail(name, path + " is not readable by you: " + std::string(std::strerror(errno)),
                     "sudo usermod -aG " + k_agent + " " + user_name() +
                         ", then log in again (the sidecar is readable by the agent's group)")};
    auto sidecar = read_server_sidecar(path);
    if (!sidecar) {
        auto [detail, fix] = split_refusal(sidecar.error().message);
        // When the refusal names no fix of its own, a restart of the agent service is offered
        // instead.
        return {fail(name, detail, fix.empty() ? "sudo systemctl restart " + k_agent : fix)};
    }
    std::vector<CheckResult> out;
    // The group comparison is made only when the agent account was found; otherwise the sidecar
    // passes on its contents alone.
    if (findings.agent && sidecar->agent_gid != findings.agent->gid)
        out.push_back(fail(name,
                           path + " belongs to group " + std::to_string(sidecar->agent_gid) +
                               ", not the agent's (" + std::to_string(findings.agent->gid) + ")",
                           "sudo chgrp " + k_agent + " " + path +
                               " (and fix the agent server's service that writes it)"));
    else
        out.push_back(ok(name, path + " names the server at " + sidecar->fields.url +
                                   " and the coding root " + std::string(names::k_coding_root)));
    // Stored even after a group mismatch, so the agent server probe still runs on its URL and
    // password.
    findings.sidecar = std::move(*sidecar);
    return out;
}

// The HTTP status of the chat's probe, with the credentials when a password
// is given and with none otherwise; 0 when nothing answered in time.
int probe_http_status(const std::string& url, const std::optional<std::string>& password) {
    const auto form = installed_chat_form();
    // Without a known chat form, the attach command's probe route is used.
    const auto code = probe_status(
        url, probe_route(form.value_or(ChatForm::attach_command)),
        password ? std::optional<std::string_view>(*password) : std::nullopt, k_check_time_limit);
    // Anything but exactly three digits, including no answer at all, counts as 0, which
    // judge_agent_server reports as no answer.
    if (!code || code->size() != 3 || !std::all_of(code->begin(), code->end(), ::isdigit)) return 0;
    return std::stoi(*code);
}

CheckResult server_check(const ServerSidecar& sidecar) {
    const SidecarFields& fields = sidecar.fields;
    // Probing once with the sidecar's password and once with none lets the judgement tell a wrong
    // password from a server that demands none.
    const ServerAnswers answers{probe_http_status(fields.url, fields.password),
                                probe_http_status(fields.url, std::nullopt)};
    return judge_agent_server(answers, display(fields.url), k_agent);
}

CheckResult coding_root_check(const IdPair& agent) {
    const std::string name = "coding root";
    const std::string root(names::k_coding_root);
    auto opened = open_coding_root(agent.uid);
    if (!opened)
        return fail(
            name, opened.error(),
            "restart the agent server, whose service makes it: sudo systemctl restart " + k_agent);
    // The facts come from the opened descriptor and its status rather than the path again, so they
    // describe the very directory that was opened.
    const DirectoryFacts facts = directory_facts(opened->fd.get(), opened->status, ::getuid());
    if (auto problem = coding_root_problem(facts, agent, root)) {
        auto [detail, fix] = split_refusal(*problem);
        return fail(name, detail, fix);
    }
    return ok(name, root + " belongs to " +
                        (opened->status.st_uid == agent.uid ? k_agent : std::string("root")) +
                        " and only the agent's group can search it");
}

}  // namespace

std::vector<CheckResult> agent_checks(Findings& findings) {
    std::vector<CheckResult> out;
    const auto agent = agent_account_ids();
    if (!agent) {
        out.push_back(
            fail("agent account", agent.error(),
                 "install the agent server's package, which creates the account " + k_agent));
    } else {
        // The ids go into findings first: the sidecar check compares the agent's gid, and the
        // coding root check needs both ids.
        findings.agent = *agent;
        out.push_back(ok("agent account", k_agent + " (uid " + std::to_string(agent->uid) +
                                              ", gid " + std::to_string(agent->gid) + ")"));
        out.push_back(group_check(*agent));
    }
    for (CheckResult& check : sidecar_checks(findings))
        out.push_back(std::move(check));
    // The server can only be probed when the sidecar was read, since its URL and password come
    // from there.
    if (findings.sidecar)
        out.push_back(server_check(*findings.sidecar));
    else
        out.push_back(fail("agent server", "not checked: the server sidecar could not be read",
                           "fix the server sidecar first"));
    // With no agent account, the coding root check is left out entirely rather than reported as
    // failed.
    if (findings.agent) out.push_back(coding_root_check(*findings.agent));
    return out;
}

}  // namespace cli::doctor
