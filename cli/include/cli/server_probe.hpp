// The check that the agent server answers, and demands its password, before
// the chat attaches to it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat.hpp"

namespace cli {

// The user name of the server's HTTP basic authentication.
inline constexpr std::string_view k_server_user = "opencode";

// How long one probe request may take.
inline constexpr std::chrono::milliseconds k_probe_time_limit{15000};

// What the probe found out about the agent server.
enum class ProbeOutcome {
    answering,      // 200 with the password, 401 without
    not_answering,  // anything else
    no_password,    // 200 without credentials: every local user could drive it
};

// The API route probed for each form of the CLI: /api/info for the server
// that `opencode --server` attaches to, /global/health for today's
// `opencode serve` (every other path of it answers 200 with its web page).
std::string_view probe_route(ChatForm form);

// curl's configuration text carrying the credentials: the one line
// `user = "opencode:<password>"` with the password quoted as curl's config
// syntax requires (backslash, quotation mark and control characters escaped).
std::string curl_credentials_config(std::string_view password);

// The argument vector of one probe request of <url><route> (plain
// concatenation). The credentials are never in it: with them, curl reads them
// from its standard input ("-K -"), so that other users cannot see them in
// /proc/<pid>/cmdline. The URL goes through --url so that a URL starting with
// "-" cannot be taken for an option.
enum class Credentials { sent, withheld };
std::vector<std::string> probe_command(std::string_view url, std::string_view route,
                                       Credentials credentials);

// The outcome from the HTTP status of the request with the password and of the
// one without (absent: curl could not run, or ran out of time; "000": no
// answer). The request without credentials is only made when the first
// answered 200.
ProbeOutcome probe_outcome(const std::optional<std::string>& with_password,
                           const std::optional<std::string>& without_credentials);

// The HTTP status curl printed for GET <url><route>, with the password or
// without credentials, trimmed; absent when curl could not run or ran out of
// `time_limit`.
std::optional<std::string> probe_status(std::string_view url, std::string_view route,
                                        std::optional<std::string_view> password,
                                        std::chrono::milliseconds time_limit);

// Asks the server GET <url><route> with the password, then without credentials.
ProbeOutcome probe_agent_server(std::string_view url, std::string_view password,
                                std::string_view route);

}  // namespace cli
