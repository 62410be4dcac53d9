/*
 * Checks whether the agent server answers at `url` by running curl so that it prints only the HTTP
 * status code. The first probe sends credentials, which curl reads from its standard input as a
 * config line. Only a 200 from that probe leads to a second probe without credentials.
 * probe_outcome classifies the pair: a 401 without credentials means the server answers and
 * requires the password, a 200 means it asks for none, and anything else counts as not answering.
 */
#include "cli/server_probe.hpp"

#include "support/process.hpp"
#include "support/utf8.hpp"

namespace cli {
namespace {

// A status code has three digits, so 64 bytes is plenty.
constexpr std::size_t k_status_output_limit = 64;

}  // namespace

std::optional<std::string> probe_status(std::string_view url, std::string_view route,
                                        std::optional<std::string_view> password,
                                        std::chrono::milliseconds time_limit) {
    support::ProcessSpec spec;
    spec.argv = probe_command(url, route, password ? Credentials::sent : Credentials::withheld);
    // The program is argv's first word, "curl".
    spec.program = spec.argv.front();
    if (password) {
        spec.stdin_mode = support::StreamMode::capture;
        spec.input = curl_credentials_config(*password);
    }
    spec.stdout_mode = support::StreamMode::capture;
    spec.stderr_mode = support::StreamMode::null;
    spec.time_limit = time_limit;
    spec.output_limit = k_status_output_limit;
    const auto ran = support::run_process(spec);
    // Any failure of run_process gives an empty result, which probe_outcome treats as not
    // answering.
    if (!ran) return std::nullopt;
    return std::string(support::trim(support::decode_utf8_lossy(ran->stdout_bytes)));
}

std::string_view probe_route(ChatForm form) {
    return form == ChatForm::server_option ? "/api/info" : "/global/health";
}

// Builds a curl config line with the value in double quotes. Backslash, the double quote and the
// tab, newline, carriage return and vertical tab are escaped, so a password such as a"b becomes
// a\"b inside the quotes.
std::string curl_credentials_config(std::string_view password) {
    std::string quoted;
    quoted.reserve(password.size() + 2);
    for (const char c : password) {
        switch (c) {
            case '\\':
                quoted += "\\\\";
                break;
            case '"':
                quoted += "\\\"";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\v':
                quoted += "\\v";
                break;
            default:
                quoted += c;
        }
    }
    return "user = \"" + std::string(k_server_user) + ":" + quoted + "\"\n";
}

std::vector<std::string> probe_command(std::string_view url, std::string_view route,
                                       Credentials credentials) {
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
    if (credentials == Credentials::sent) {
        // "-K -" makes curl read the config from standard input, so the password never appears in
        // argv.
        argv.emplace_back("-K");
        argv.emplace_back("-");
    }
    argv.emplace_back("--url");
    argv.push_back(std::string(url) + std::string(route));
    return argv;
}

ProbeOutcome probe_outcome(const std::optional<std::string>& with_password,
                           const std::optional<std::string>& without_credentials) {
    // An empty optional never equals "200", so a failed first probe is classified as not
    // answering.
    if (with_password != "200") return ProbeOutcome::not_answering;
    if (without_credentials == "401") return ProbeOutcome::answering;
    if (without_credentials == "200") return ProbeOutcome::no_password;
    return ProbeOutcome::not_answering;
}

ProbeOutcome probe_agent_server(std::string_view url, std::string_view password,
                                std::string_view route) {
    const auto with_password = probe_status(url, route, password, k_probe_time_limit);
    // A failed first probe skips the unauthenticated one entirely.
    if (with_password != "200") return probe_outcome(with_password, std::nullopt);
    return probe_outcome(with_password, probe_status(url, route, std::nullopt, k_probe_time_limit));
}

}  // namespace cli
