"""The shipped OpenCode configuration waits for open_pr as long as the bridge
may take: its MCP `timeout` lies above the sum of the time limits of the
commands open_pr runs, read from the bridge's code, and the README and the man
page give the same figure. Reads files only."""

import json
import os
import pathlib
import re

SOURCE = pathlib.Path(os.environ.get("QUARRO_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
RUNNER_HEADER = SOURCE / "bridge" / "include" / "bridge" / "runner.hpp"
BRIDGE_SOURCES = SOURCE / "bridge" / "src"


def command_limits():
    """{name: seconds} of the header's k_limit_* constants."""
    found = re.findall(r"constexpr\s+int\s+(k_limit_\w+)\s*=\s*(\d+)\s*;",
                       RUNNER_HEADER.read_text())
    return {name: int(seconds) for name, seconds in found}


def worst_case_seconds():
    """Every place in the bridge's sources that runs a command with one of the
    limits counts as one run of that length."""
    limits = command_limits()
    text = "".join(path.read_text() for path in sorted(BRIDGE_SOURCES.glob("*.cpp")))
    uses = {name: len(re.findall(r"\b%s\b" % name, text)) for name in limits}
    assert all(uses.values()), f"limits the bridge never uses: {uses}"
    return sum(limits[name] * uses[name] for name in limits)


def shipped_timeout_ms():
    config = json.loads((SOURCE / "examples" / "opencode" / "opencode.json").read_text())
    return config["mcp"]["quarro"]["timeout"]


def test_the_header_has_the_limits_this_test_reads():
    assert command_limits(), RUNNER_HEADER


def test_opencode_waits_longer_than_open_pr_may_take():
    timeout = shipped_timeout_ms()
    assert isinstance(timeout, int)
    assert timeout > worst_case_seconds() * 1000


def test_the_readme_and_the_man_page_give_the_shipped_figure():
    timeout = shipped_timeout_ms()
    readme = (SOURCE / "README.md").read_text()
    assert re.search(r"`timeout`[^`]*?is %d:" % timeout, readme, re.S)
    man = (SOURCE / "docs" / "man" / "quarro-mcp.1").read_text()
    assert f'"timeout": {timeout}' in man
