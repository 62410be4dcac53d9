/*
 * Tests how the CLI checks the agent's server and starts the chat. It builds a curl config line
 * carrying the password and the curl argument list, picks the route probed for each chat form, and
 * turns the two status codes into a verdict. It also reads which form the installed chat CLI
 * offers from its help text, and builds the chat command with the credentials in the environment.
 * The chat form found in the help text selects both the probe route and the chat argv.
 */
#include "cli/server_probe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/chat.hpp"

namespace {

using cli::ChatForm;
using cli::ProbeOutcome;

// The password goes inside double quotes after the fixed user name and a colon. Only double quote,
// backslash, newline, carriage return, tab and vertical tab are escaped, so spaces, #, : and =
// stay literal inside the quotes, and so do UTF-8 bytes.
TEST(CurlCredentialsConfig, QuotesThePasswordForCurlsConfigSyntax) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"secret", "user = \"opencode:secret\"\n"},
        {"", "user = \"opencode:\"\n"},
        {"a b#c:d=e", "user = \"opencode:a b#c:d=e\"\n"},
        {"q\"uote", "user = \"opencode:q\\\"uote\"\n"},
        {"back\\slash", "user = \"opencode:back\\\\slash\"\n"},
        {"line\nbreak\r\ttab\v", "user = \"opencode:line\\nbreak\\r\\ttab\\v\"\n"},
        {"\xc3\xa9t\xc3\xa9", "user = \"opencode:\xc3\xa9t\xc3\xa9\"\n"},
    };
    for (const auto& [password, expected] : cases)
        EXPECT_EQ(cli::curl_credentials_config(password), expected) << password;
}

// With Credentials::sent, -K - makes curl read its config, the credentials line above, from
// standard input, so the password never appears in argv; withheld leaves it out. The base is
// joined to the route as is, so a trailing slash gives a doubled one, and --url keeps a base like
// -x from being read as an option.
TEST(ProbeCommand, KeepsThePasswordOffTheCommandLine) {
    EXPECT_EQ(
        cli::probe_command("http://127.0.0.1:4096/", "/global/health", cli::Credentials::sent),
        (std::vector<std::string>{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-K", "-",
                                  "--url", "http://127.0.0.1:4096//global/health"}));
    EXPECT_EQ(cli::probe_command("-x", "/api/info", cli::Credentials::withheld),
              (std::vector<std::string>{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                        "--url", "-x/api/info"}));
}

// The server-option form is probed at /api/info and the attach form at /global/health.
TEST(ProbeRoute, IsAnApiRouteOfTheServerThatTheFormAttachesTo) {
    EXPECT_EQ(cli::probe_route(ChatForm::server_option), "/api/info");
    EXPECT_EQ(cli::probe_route(ChatForm::attach_command), "/global/health");
}

// curl prints the status it got, "000" when nothing answered (connection
// refused, or its own limits); absent: curl did not run or was killed at the
// time limit (a server that accepts and never answers).
TEST(ProbeOutcome, OnlyAServerThatDemandsItsPasswordAnswers) {
    using Status = std::optional<std::string>;
    // Statuses are compared as exact strings. Only 200 with the password and 401 without means a
    // server that answers and demands its password; 200 both times means one that asks for none.
    // Every other pair, including 2000 or a missing status, counts as not answering.
    const struct {
        Status with_password;
        Status without_credentials;
        ProbeOutcome expected;
    } cases[] = {
        {"200", "401", ProbeOutcome::answering},
        {"200", "200", ProbeOutcome::no_password},
        {"401", "401", ProbeOutcome::not_answering},  // wrong password
        {"401", "200", ProbeOutcome::not_answering},
        {"404", "404", ProbeOutcome::not_answering},
        {"302", "302", ProbeOutcome::not_answering},
        {"200", "403", ProbeOutcome::not_answering},
        {"200", "302", ProbeOutcome::not_answering},
        {"200", std::nullopt, ProbeOutcome::not_answering},         // timed out the second time
        {std::nullopt, std::nullopt, ProbeOutcome::not_answering},  // timed out
        {"000", std::nullopt, ProbeOutcome::not_answering},         // refused
        {"000", "000", ProbeOutcome::not_answering},
        {"", std::nullopt, ProbeOutcome::not_answering},
        {"2000", "401", ProbeOutcome::not_answering},
    };
    // Each failure prints both statuses, with (none) for an absent one.
    for (const auto& c : cases)
        EXPECT_EQ(cli::probe_outcome(c.with_password, c.without_credentials), c.expected)
            << c.with_password.value_or("(none)") << " / "
            << c.without_credentials.value_or("(none)");
}

// Abridged from `opencode --help` of opencode-ai 1.19.5 (on standard error).
constexpr char k_help_attach[] =
    "Commands:\n"
    "  opencode completion          generate shell completion script\n"
    "  opencode [project]           start opencode tui                 [default]\n"
    "  opencode attach <url>        attach to a running opencode server\n"
    "  opencode run [message..]     run opencode with a message\n"
    "  opencode serve               starts a headless opencode server\n"
    "\n"
    "Positionals:\n"
    "  project  path to start opencode in                              [string]\n"
    "\n"
    "Options:\n"
    "  -h, --help          show help                                  [boolean]\n"
    "      --port          port to listen on              [number] [default: 0]\n"
    "  -s, --session       session id to continue                      [string]\n";

// A CLI that attaches with an option, as the older chat command line did.
constexpr char k_help_server[] =
    "Usage: opencode [options] [project]\n"
    "\n"
    "Options:\n"
    "  -h, --help            show help\n"
    "      --server <url>    attach to a running opencode server\n"
    "  -m, --model           model to use\n";

// Binary bytes holding both the option text and the command text behind NUL bytes; sizeof minus
// one keeps the embedded NULs and drops only the terminator.
constexpr char k_binary[] =
    "\x7f"
    "ELF\x02\x01\x01\0\0\0--server\0opencode attach <url>";

// The attach form needs the attach usage line with a <url> placeholder, as its own word. The
// server form needs --server as the option a line lists, not --server-url, prose or an error
// message. When both appear the server option wins. CRLF line ends are read, and binary or invalid
// UTF-8 text yields neither form.
TEST(ChatFormFromHelp, ReadsTheFormTheInstalledCliOffers) {
    const struct {
        std::string help;
        std::optional<ChatForm> expected;
    } cases[] = {
        {k_help_attach, ChatForm::attach_command},
        {k_help_server, ChatForm::server_option},
        {std::string(k_help_attach) + "  -S, --server      attach\n", ChatForm::server_option},
        {"  opencode attach <url>", ChatForm::attach_command},
        {"\r\n  opencode attach <url>\r\n", ChatForm::attach_command},
        // neither
        {"", std::nullopt},
        {"Commands:\n  opencode run [message..]  run opencode\n", std::nullopt},
        {"  opencode attach [url]   attach\n", std::nullopt},
        {"  opencode attach\n", std::nullopt},
        {"      --server-url    the server\n", std::nullopt},
        {"  attach to a --server that runs\n", std::nullopt},
        {"  --port, the --server\n", std::nullopt},
        {"Error: unknown option --server\n", std::nullopt},
        {"  myopencode attach <url>\n", std::nullopt},
        // garbage
        {std::string(k_binary, sizeof k_binary - 1), std::nullopt},
        {"\xff\xfe opencode \xc3 attach <url>", std::nullopt},
        {std::string(100000, '-'), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::chat_form_from_help(c.help), c.expected) << c.help;
}

// Both forms pass the URL and the project directory as arguments: through --dir for the attach
// command, or as a positional after --server. The password and the fixed user name go only through
// two environment variables. The rest of the environment and the working directory stay as they
// are.
TEST(ChatCommand, AttachesInTheFormOfTheCliWithTheCredentialsInTheEnvironment) {
    const struct {
        ChatForm form;
        std::vector<std::string> argv;
    } cases[] = {
        {ChatForm::attach_command, {"opencode", "attach", "http://h:1", "--dir", "/coding/app"}},
        {ChatForm::server_option, {"opencode", "--server", "http://h:1", "/coding/app"}},
    };
    for (const auto& c : cases) {
        const auto spec = cli::chat_command(c.form, "http://h:1", "pw", "/coding/app");
        EXPECT_EQ(spec.program, "opencode");
        EXPECT_EQ(spec.argv, c.argv);
        EXPECT_FALSE(spec.clear_environment);
        EXPECT_TRUE(spec.unset_environment.empty());
        EXPECT_FALSE(spec.working_directory.has_value());
        EXPECT_EQ(spec.set_environment, (std::vector<std::pair<std::string, std::string>>{
                                            {"OPENCODE_SERVER_PASSWORD", "pw"},
                                            {"OPENCODE_SERVER_USERNAME", "opencode"}}));
    }
}

}  // namespace
