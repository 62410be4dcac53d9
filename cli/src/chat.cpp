/*
 * Builds the opencode command that attaches a chat to the server at `url`, with the password
 * passed only through the environment. It then replaces the running process with that command.
 */
#include "cli/chat.hpp"

#include "cli/replace_process.hpp"

namespace cli {

support::ProcessSpec chat_command(std::string_view url, std::string_view password,
                                  std::string_view agent_side_path) {
    support::ProcessSpec spec;
    spec.program = "opencode";
    spec.argv = {"opencode", "--server", std::string(url), std::string(agent_side_path)};
    spec.set_environment = {{k_password_variable, std::string(password)}};
    return spec;
}

Stop open_chat(std::string_view url, std::string_view password, std::string_view agent_side_path) {
    return replace_process(chat_command(url, password, agent_side_path), "opencode");
}

}  // namespace cli
