"""The chat on the real OpenCode: `opencode serve` of the pinned opencode-ai runs
as opencode-agent, started by the project's serve script (which draws the
password and writes the sidecar), and the real `quarro` runs as the human under
a pseudo-terminal: the export is mounted, the probe passes, and quarro becomes
`opencode attach <url> --dir <agent-side path>`, whose TUI comes up on the
export. A wrong password in the sidecar is "not responding"; a server started
without a password is refused. No model is involved (test_opencode_agent_turn.py
drives one turn with a scripted model)."""

import json
import os
import subprocess

import pytest

from cli_helpers import NO_PASSWORD, NOT_RESPONDING, mount_points_below
from opencode_helpers import AgentServer, TerminalRun, human_environment, require_opencode


@pytest.fixture
def world(users, agent_roots, human_dir):
    """The coding root as the agent's (0750, its group), a project and a home
    of the human's own for OpenCode's state."""
    require_opencode()
    os.chmod(agent_roots.coding, 0o750)

    class World:
        pass
    w = World()
    w.project = human_dir("project")
    w.home = human_dir("home", 0o700)
    w.target = agent_roots.coding / "project"
    w.env = human_environment(users.human, w.home)
    return w


def run_quarro(binaries, users, world):
    return subprocess.run([os.fspath(binaries.quarro)], cwd=world.project, env=world.env,
                          user=users.human.uid, group=users.human.gid,
                          extra_groups=[users.agent.gid], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300)


def test_the_chat_comes_up_on_the_export_and_a_wrong_password_is_not_responding(
        binaries, users, agent_roots, world):
    server = AgentServer(agent_roots.run, agent_roots.coding)
    try:
        sidecar = agent_roots.run / "server.json"
        written = json.loads(sidecar.read_text())
        assert written == {"url": server.url, "password": server.password,
                           "projects_root": os.fspath(agent_roots.coding)}
        assert os.stat(sidecar).st_gid == users.agent.gid

        # A wrong password: refused by the real server, so "not responding".
        good = sidecar.read_bytes()
        sidecar.write_text(json.dumps(dict(written, password="wrong")))
        result = run_quarro(binaries, users, world)
        assert (result.returncode, result.stderr) == (1, NOT_RESPONDING)
        assert mount_points_below(agent_roots.coding) == [os.fspath(world.target)]
        sidecar.write_bytes(good)

        # The right one: quarro becomes the real chat, whose TUI shows the export.
        # The human's own OPENCODE_SERVER_USERNAME would break every request.
        env = dict(world.env, OPENCODE_SERVER_USERNAME="someone-else",
                   OPENCODE_SERVER_PASSWORD="the human's own")
        chat = TerminalRun(users.human, users.agent.gid, [os.fspath(binaries.quarro)],
                           world.project, env)
        try:
            shown = chat.read_until(lambda text: os.fspath(world.target) in text
                                    and "quarro: already mounted" in text, 300)
            text = chat.raw.decode(errors="replace")
            assert shown, text[-3000:]
            assert chat.status is None, f"the chat ended with {chat.status}: {text[-3000:]}"
            assert "401" not in text and "Unauthorized" not in text
        finally:
            chat.end()
    finally:
        server.stop()


def test_a_server_without_a_password_is_refused(binaries, users, agent_roots, world):
    server = AgentServer(agent_roots.run, agent_roots.coding, password=False)
    try:
        (agent_roots.run / "server.json").write_text(json.dumps(
            {"url": server.url, "password": "anything",
             "projects_root": os.fspath(agent_roots.coding)}))
        os.chown(agent_roots.run / "server.json", users.agent.uid, users.agent.gid)
        result = run_quarro(binaries, users, world)
        assert (result.returncode, result.stderr) == (1, NO_PASSWORD)
        assert "opencode" not in result.stdout.replace("opencode-agent", "")
    finally:
        server.stop()
