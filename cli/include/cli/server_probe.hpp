// The check that the agent server answers before the chat attaches to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The user name of the server's HTTP basic authentication.
inline constexpr std::string_view k_server_user = "opencode";

// curl's configuration text carrying the credentials: the one line
// `user = "opencode:<password>"` with the password quoted as curl's config
// syntax requires (backslash, quotation mark and control characters escaped).
std::string curl_credentials_config(std::string_view password);

// The argument vector of the probe. The credentials are not in it: curl reads
// them from its standard input ("-K -"), so that other users cannot see them
// in /proc/<pid>/cmdline. The URL goes through --url so that a URL starting
// with "-" cannot be taken for an option.
std::vector<std::string> probe_command(std::string_view url);

// True when GET <url>/api/info, with basic authentication, answers 200.
bool probe_agent_server(std::string_view url, std::string_view password);

}  // namespace cli
