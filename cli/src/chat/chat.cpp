/*
 * Chooses how a chat attaches to the agent server by running `opencode --help` under a time limit
 * and an output limit, then scanning the help line by line. A line whose leading words are
 * options, one of them --server, selects server_option at once. Failing that, a line reading
 * "opencode attach <url>" selects attach_command. chat_command builds the argv for the chosen form
 * and puts the password and server user in the environment, and open_chat replaces the process
 * with that command.
 */
#include "cli/chat.hpp"

#include <vector>

#include "cli/replace_process.hpp"
#include "cli/server_probe.hpp"

namespace cli {
namespace {

// This cap, 256 KiB, is passed as the output limit of the help run.
constexpr std::size_t k_help_output_limit = 256 * 1024;

// The words of one help line, split at white space and commas (yargs lists
// an option's aliases as "-s, --server").
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        // Commas act as separators too, so "  -s, --server  URL" yields the words "-s", "--server"
        // and "URL".
        const std::size_t begin = line.find_first_not_of(" \t\r,", at);
        if (begin == std::string_view::npos) break;
        std::size_t end = line.find_first_of(" \t\r,", begin);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(begin, end - begin));
        at = end;
    }
    return words;
}

// An option line: its first words are options, one of them `name`.
bool offers_option(const std::vector<std::string_view>& words, std::string_view name) {
    for (const std::string_view word : words) {
        // The first word that is not an option ends the search. A description such as "use
        // --server to attach" therefore never counts, because "use" fails first.
        if (word.empty() || word.front() != '-') return false;
        if (word == name) return true;
    }
    return false;
}

// A command line of the help: "opencode attach <url> ...".
bool offers_attach(const std::vector<std::string_view>& words) {
    return words.size() >= 3 && words[0] == "opencode" && words[1] == "attach" &&
           words[2] == "<url>";
}

}  // namespace

std::optional<ChatForm> chat_form_from_help(std::string_view help) {
    bool attach = false;
    std::size_t at = 0;
    // The test uses <= so that empty help, or a last line without a newline, is still scanned
    // once. When at reaches the size, the line taken is empty, and the next pass moves at past the
    // end.
    while (at <= help.size()) {
        std::size_t end = help.find('\n', at);
        if (end == std::string_view::npos) end = help.size();
        const auto words = words_of(help.substr(at, end - at));
        // --server wins even when an attach line appeared earlier, since attach only decides the
        // form after every line has been read.
        if (offers_option(words, "--server")) return ChatForm::server_option;
        attach = attach || offers_attach(words);
        at = end + 1;
    }
    if (attach) return ChatForm::attach_command;
    return std::nullopt;
}

support::Result<ChatForm, Stop> detect_chat_form(std::chrono::milliseconds time_limit) {
    support::ProcessSpec spec;
    spec.program = "opencode";
    spec.argv = {"opencode", "--help"};
    // The password variable is removed from the environment, so the help run never sees it.
    spec.unset_environment = {k_password_variable};
    spec.stdin_mode = support::StreamMode::null;
    spec.stdout_mode = support::StreamMode::capture;
    spec.stderr_mode = support::StreamMode::capture;
    spec.time_limit = time_limit;
    spec.output_limit = k_help_output_limit;
    auto ran = support::run_process(spec);
    if (!ran) {
        const support::ProcessError& error = ran.error();
        // The limit is shown in whole seconds by integer division, so 2500 ms reads as "2
        // seconds".
        if (error.kind == support::ProcessFailure::timed_out)
            return support::fail(stop_with("opencode --help did not finish within " +
                                           std::to_string(time_limit.count() / 1000) + " seconds"));
        // Only a missing opencode program maps to k_exit_not_found; every other start failure maps
        // to k_exit_failure.
        return support::fail(stop_with(
            "could not run opencode: " + error.os.message(),
            error.kind == support::ProcessFailure::not_found ? k_exit_not_found : k_exit_failure));
    }
    // The help goes to standard error in some versions, standard output in others.
    const auto form = chat_form_from_help(ran->stdout_bytes + "\n" + ran->stderr_bytes);
    if (!form)
        return support::fail(stop_with(
            "the installed opencode offers neither `--server` nor `attach <url>` (see "
            "`opencode --help`), so no chat can attach to the agent server \u2014 install "
            "an OpenCode CLI that does (npm package opencode-ai)"));
    return *form;
}

support::ProcessSpec chat_command(ChatForm form, std::string_view url, std::string_view password,
                                  std::string_view agent_side_path) {
    support::ProcessSpec spec;
    spec.program = "opencode";
    // With server_option the agent-side path is a positional argument; with attach_command it is
    // passed through --dir.
    if (form == ChatForm::server_option)
        spec.argv = {"opencode", "--server", std::string(url), std::string(agent_side_path)};
    else
        spec.argv = {"opencode", "attach", std::string(url), "--dir", std::string(agent_side_path)};
    // Both credentials travel in the environment rather than in argv.
    spec.set_environment = {{k_password_variable, std::string(password)},
                            {k_username_variable, std::string(k_server_user)}};
    return spec;
}

Stop open_chat(ChatForm form, std::string_view url, std::string_view password,
               std::string_view agent_side_path) {
    return replace_process(chat_command(form, url, password, agent_side_path), "opencode");
}

}  // namespace cli
