/*
 * Builds the help text once and hands out a view of it.
 */
#include "cli/usage.hpp"

#include <string>

#include "names/shared_names.hpp"

namespace cli {

// Descriptions start at the 29th character of their line.
std::string_view usage_text() {
    // This is a function-local static, so it is built on the first call and lives to the end of
    // the program. The returned string_view therefore never dangles. It is built by concatenation
    // because the agent user's name is spliced into the middle of the text.
    static const std::string text =
        std::string(
            "quarro \u2014 export the current directory and chat with the agent\n"
            "\n"
            "Usage:\n"
            "  quarro [--bridge]         mount the current directory and open the chat\n"
            "  quarro list               list the open exports under the coding root\n"
            "  quarro unmount [project]  close the current directory's export or a named one\n"
            "  quarro doctor [--json]    check every precondition and say how to fix each\n"
            "  quarro --version          print the package version\n"
            "  quarro opencode <...>     run the agent's OpenCode CLI as ") +
        std::string(names::k_agent_user) +
        "\n"
        "  quarro vm <...>           manage the disposable test VM\n"
        "\n"
        "`project` is a name from `quarro list`, an agent-side path under the\n"
        "coding root, or the host path of the exported project.\n"
        "\n"
        "OpenCode flags are not forwarded implicitly; use `quarro opencode ...`.\n"
        "\n"
        "`quarro --bridge --accept-origin` replaces the origin pinned for open_pr\n"
        "with the repository's current remote.origin.url; check that URL first.\n";
    return text;
}

}  // namespace cli
