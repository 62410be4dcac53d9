/*
 * Checks whether the agent server answers an authenticated request. curl is run with its
 * credentials passed as a config read from stdin, and the probe counts as a success only when the
 * reported HTTP status is exactly 200.
 */
#include "cli/server_probe.hpp"

#include "support/process.hpp"
#include "support/utf8.hpp"

namespace cli {

// Quotes the password for a curl config file: backslash, double quote, tab, newline, carriage
// return and vertical tab get backslash escapes, and every other byte passes through. For example,
// the password a"b becomes user = "<server user>:a\"b" followed by a newline.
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

// "-K -" makes curl read its config, and so the password, from stdin rather than from the argument
// vector. "-w %{http_code}" with "-o /dev/null" leaves only the status code on stdout.
std::vector<std::string> probe_command(std::string_view url) {
    return {"curl",         "-s", "-o", "/dev/null", "-w",
            "%{http_code}", "-K", "-",  "--url",     std::string(url) + "/api/info"};
}

bool probe_agent_server(std::string_view url, std::string_view password) {
    support::ProcessSpec spec;
    spec.argv = probe_command(url);
    spec.program = spec.argv.front();
    // The captured stdin is fed with spec.input, which is the credentials config.
    spec.stdin_mode = support::StreamMode::capture;
    spec.input = curl_credentials_config(password);
    spec.stdout_mode = support::StreamMode::capture;
    spec.stderr_mode = support::StreamMode::null;
    const auto ran = support::run_process(spec);
    // Failing to run curl at all counts as the server not answering.
    if (!ran) return false;
    // curl's status output is trimmed before the comparison, so only an exact "200" counts as
    // success. Any other code, or "000" when no connection was made, gives false.
    return support::trim(support::decode_utf8_lossy(ran->stdout_bytes)) == "200";
}

}  // namespace cli
