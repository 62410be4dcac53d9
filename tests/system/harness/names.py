"""The names and limits every quarro program shares, read from the one header
that the programs are built with (names/include/names/shared_names.hpp), so
that the tests and the demo spell none of them again."""

import os
import pathlib
import re

HEADER = (pathlib.Path(os.environ.get("QUARRO_SOURCE_DIR") or pathlib.Path(__file__).parents[3])
          / "names" / "include" / "names" / "shared_names.hpp")


def _constants(text):
    found = {}
    for name, value in re.findall(r'inline constexpr std::string_view k_(\w+) = "([^"]*)";', text):
        found[name] = value
    for name, value in re.findall(r"inline constexpr std::size_t k_(\w+) = (\d+);", text):
        found[name] = int(value)
    for name, body in re.findall(
            r"inline constexpr std::array<std::string_view, \d+> k_(\w+)\{([^}]*)\};", text):
        found[name] = tuple(re.findall(r'"([^"]*)"', body))
    return found


_FOUND = _constants(HEADER.read_text())

CODING_ROOT = _FOUND["coding_root"]              # /var/lib/opencode-agent/coding
BRIDGES = _FOUND["bridges_name"]                 # .bridges, below the coding root
WORKTREES = _FOUND["worktrees_name"]             # worktrees, below the coding root
BRIDGES_DIRECTORY = _FOUND["bridges_directory"]  # <coding root>/.bridges
AGENT = _FOUND["agent_user"]                     # the agent's account
AGENT_HOME = os.path.dirname(CODING_ROOT)        # its home, which holds the coding root
MAX_MESSAGE_BYTES = _FOUND["max_message_bytes"]  # one request or message line
MAX_REPO_BYTES = _FOUND["max_repo_bytes"]
MAX_BRANCH_BYTES = _FOUND["max_branch_bytes"]
MAX_TITLE_BYTES = _FOUND["max_title_bytes"]
MAX_BODY_BYTES = _FOUND["max_body_bytes"]
BRANCH_PREFIXES = _FOUND["branch_prefixes"]     # feat/, fix/, ... in the refusal's order
