// The chat: `quarro` replaced by the OpenCode CLI attached to the agent server.
#pragma once

#include <string>
#include <string_view>

#include "cli/stop.hpp"
#include "support/process.hpp"

namespace cli {

// The environment variable that hands the server password to the OpenCode CLI.
inline constexpr char k_password_variable[] = "OPENCODE_SERVER_PASSWORD";

// opencode --server <url> <agent-side path>, as the human, in the current
// directory, with the password added to the inherited environment.
support::ProcessSpec chat_command(std::string_view url, std::string_view password,
                                  std::string_view agent_side_path);

// Flushes both streams and execs the chat, keeping our pid. Returns only when
// the exec failed: "quarro: could not run opencode: <error>", status 127 when
// the program does not exist, else 1.
Stop open_chat(std::string_view url, std::string_view password, std::string_view agent_side_path);

}  // namespace cli
