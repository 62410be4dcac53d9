"""The agent's whole road, for the system tests: the human runs `quarro
--bridge` in a real repository whose origin is on the loopback github.com, and
the chat that quarro becomes is the stand-in of tests/system/opencode_chat_stand_in.py, which
runs `quarro-mcp` as the agent and speaks MCP to it like a real client.

Real parts: quarro, quarro-bridge, quarro-mcp, sudo, mount (idmapped), setsid,
git over SSH to the loopback github.com, the real gh against the test's GitHub
API. Stand-ins: the agent server (cli_helpers) and the chat, because the real
OpenCode chat needs a model.
"""

import json
import os
import pathlib
import secrets
import subprocess
import time

import pytest

from bridge_helpers import OWNER, GhApi, bare_refs, environment, make_repository, write_gh_config
from harness.processes import processes_mentioning

SOURCE_DIR = pathlib.Path(os.environ.get("QUARRO_SOURCE_DIR") or pathlib.Path(__file__).parents[2])
CHAT_STAND_IN = pathlib.Path(__file__).parent / "opencode_chat_stand_in.py"


# The chat stand-in of the SDK road: as the agent it commits on a branch in the
# export, then hands the MCP session to the official MCP TypeScript SDK client
# (tests/system/mcp_client/road_client.mjs), which runs quarro-mcp as the agent.
SDK_CHAT = r'''#!/usr/bin/python3
import os, subprocess, sys
project = sys.argv[4]  # opencode attach <url> --dir <project>
branch = os.environ["QUARRO_DEMO_BRANCH"]
marker = os.environ.get("QUARRO_SYSTEM_TEST_RUN")
extra = [f"QUARRO_SYSTEM_TEST_RUN={marker}"] if marker else []

def as_agent(argv):
    return ["/usr/bin/sudo", "-n", "-u", "opencode-agent", "-H", "--", "env", *extra, *argv]

def git(*args):
    subprocess.run(as_agent(["git", "-C", project, "-c", "user.name=OpenCode agent",
                             "-c", "user.email=agent@localhost", *args]), check=True, cwd="/")

git("switch", "-q", "-c", branch)
subprocess.run(as_agent(["tee", os.path.join(project, "SDK.md")]), input=b"From the SDK.\n",
               stdout=subprocess.DEVNULL, check=True, cwd="/")
git("add", "SDK.md")
git("commit", "-q", "-m", "Add SDK.md")
result = subprocess.run(["node", "road_client.mjs", project, branch,
                         *as_agent([os.environ["QUARRO_DEMO_MCP"]])],
                        cwd=os.environ["QUARRO_ROAD_CLIENT_DIR"], capture_output=True,
                        timeout=300)
with open(os.environ["QUARRO_ROAD_REPORT"], "wb") as out:
    out.write(result.stdout)
sys.stderr.buffer.write(result.stderr)
sys.exit(result.returncode)
'''


def wait_for(predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Road:
    """One repository on the loopback github.com, its clone in the human's
    directory, the gh configuration, and the chat stand-in on PATH."""

    def __init__(self, users, agent_roots, human_tmp, human_dir, loopback_github, binaries,
                 stand_ins):
        self.users = users
        self.coding = agent_roots.coding
        self.loopback_github = loopback_github
        self.name = f"road-{secrets.token_hex(4)}"
        self.full_name = f"{OWNER}/{self.name}"
        self.bare = loopback_github.create_repo(self.full_name)
        self.remote = loopback_github.remote(self.full_name)
        self.project = human_dir("project")
        self.main, self.feature = make_repository(users.human, self.project, self.remote)
        self.api = GhApi(human_tmp)
        self.gh_dir = write_gh_config(human_tmp / "gh", users.human, True, self.api.socket_path)
        self.stand_ins = stand_ins
        self.transcript = stand_ins.records / "transcript"
        stand_ins.bin.joinpath("opencode").unlink()
        stand_ins.add_script("opencode", CHAT_STAND_IN.read_text())
        self.binary = binaries.quarro
        self.env = {"PATH": stand_ins.path,
                    "QUARRO_BRIDGE": os.fspath(binaries.quarro_bridge),
                    "GH_CONFIG_DIR": os.fspath(self.gh_dir),
                    "QUARRO_DEMO_MCP": os.fspath(binaries.quarro_mcp),
                    "QUARRO_DEMO_TRANSCRIPT": os.fspath(self.transcript),
                    "XDG_STATE_HOME": os.fspath(human_dir("state", 0o700))}
        self.bridge_dir = agent_roots.coding / ".bridges" / str(users.human.uid)

    def use_chat(self, text):
        """Puts another chat stand-in on PATH as `opencode`."""
        self.stand_ins.bin.joinpath("opencode").unlink()
        self.stand_ins.add_script("opencode", text)

    def close(self):
        self.api.close()
        self.loopback_github.delete_repo(self.full_name)

    def run_chat(self, **settings):
        """quarro --bridge in the project as the human, who carries the agent's
        group (the sidecar's group) as a supplementary group; the chat runs to
        its end. Returns (status, stdout, stderr, pid)."""
        env = dict(self.env)
        env.update(settings)
        process = subprocess.Popen(
            [self.binary, "--bridge"], cwd=self.project, env=environment(self.users.human, env),
            user=self.users.human.uid, group=self.users.human.gid,
            extra_groups=[self.users.agent.gid], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = process.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            raise AssertionError(f"the chat did not end: {out!r} {err!r}")
        return process.returncode, out.decode(), err.decode(), process.pid

    def exchange(self):
        """The MCP lines of the chat, as (to, message) pairs, in order."""
        lines = self.transcript.read_text().splitlines()
        return [(record["to"], record["message"]) for record in map(json.loads, lines)]

    def audit(self):
        path = self.bridge_dir / "audit.log"
        return [json.loads(line) for line in path.read_text().splitlines()]

    def refs(self):
        return bare_refs(self.bare)


@pytest.fixture
def road(users, agent_roots, human_tmp, human_dir, loopback_github, binaries, sidecar,
         stand_ins):
    r = Road(users, agent_roots, human_tmp, human_dir, loopback_github, binaries, stand_ins)
    try:
        yield r
    finally:
        r.close()


__all__ = ["Road", "SDK_CHAT", "processes_mentioning", "road", "wait_for"]
