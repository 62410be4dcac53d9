// The chat: `quarro` replaced by the OpenCode CLI attached to the agent server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/stop.hpp"
#include "support/process.hpp"
#include "support/result.hpp"

namespace cli {

// The environment variables that hand the server's basic authentication to
// the OpenCode CLI.
inline constexpr char k_password_variable[] = "OPENCODE_SERVER_PASSWORD";
inline constexpr char k_username_variable[] = "OPENCODE_SERVER_USERNAME";

// How the installed OpenCode CLI attaches to a running server.
enum class ChatForm {
    server_option,   // opencode --server <url> <project>
    attach_command,  // opencode attach <url> --dir <project>
};

// How long `opencode --help` may take before it counts as not answering.
inline constexpr std::chrono::milliseconds k_help_time_limit{10000};

// The form the CLI offers, read from its --help text: a `--server` option (an
// option line naming it) wins over an `attach <url>` command (a command line
// "opencode attach <url> ..."); absent when the text shows neither.
std::optional<ChatForm> chat_form_from_help(std::string_view help);

// Runs `opencode --help` (found through PATH; standard input closed, no
// password in its environment, both output streams read, `time_limit`)
// and reads the form from what it prints. A missing program gives
// "quarro: could not run opencode: <error>" with status 127.
support::Result<ChatForm, Stop> detect_chat_form(
    std::chrono::milliseconds time_limit = k_help_time_limit);

// The chat, as the human, in the current directory, with the inherited
// environment plus the server's password and its user name "opencode" (set
// whatever the human's environment holds):
//   server_option:  opencode --server <url> <agent-side path>
//   attach_command: opencode attach <url> --dir <agent-side path>
support::ProcessSpec chat_command(ChatForm form, std::string_view url, std::string_view password,
                                  std::string_view agent_side_path);

// Flushes both streams and execs the chat, keeping our pid. Returns only when
// the exec failed: "quarro: could not run opencode: <error>", status 127 when
// the program does not exist, else 1.
Stop open_chat(ChatForm form, std::string_view url, std::string_view password,
               std::string_view agent_side_path);

}  // namespace cli
