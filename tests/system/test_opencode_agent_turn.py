"""One agent turn through the real OpenCode server, with a scripted model in
place of a paid one (the only stand-in besides GitHub's API behind gh): the
human runs `quarro --bridge` in a repository whose origin is on the loopback
github.com and gets the real chat on a pseudo-terminal; a prompt goes to the
real `opencode serve` (run as opencode-agent by the project's serve script),
whose model, scripted, asks for the MCP tool quarro_open_pr; OpenCode runs the
real quarro-mcp, which hands the call to the human's bridge, which pushes the
branch to the loopback github.com and opens the pull request; its URL comes
back into the session, in the tool's result and in the model's final text."""

import base64
import json
import os
import urllib.request

from bridge_helpers import OWNER, bare_refs
from cli_helpers import stand_ins  # noqa: F401
from harness.scripted_model import ScriptedModel, provider_config
from opencode_helpers import (SYSTEM_PATH, AgentServer, TerminalRun, human_environment,
                              require_opencode)
from road_helpers import Road

BRANCH = "feat/x"


def api(server, method, path, body=None, directory=None):
    request = urllib.request.Request(server.url + path, method=method,
                                     data=None if body is None else json.dumps(body).encode())
    token = base64.b64encode(f"opencode:{server.password}".encode()).decode()
    request.add_header("Authorization", "Basic " + token)
    request.add_header("Content-Type", "application/json")
    if directory:
        request.add_header("x-opencode-directory", directory)
    with urllib.request.urlopen(request, timeout=600) as answer:
        return json.loads(answer.read() or b"null")


def test_one_turn_opens_a_pull_request_through_the_real_opencode(
        users, agent_roots, human_tmp, human_dir, loopback_github, binaries,
        stand_ins):  # noqa: F811
    require_opencode()
    os.chmod(agent_roots.coding, 0o750)
    road = Road(users, agent_roots, human_tmp, human_dir, loopback_github, binaries, stand_ins)
    target = os.fspath(agent_roots.coding / "project")
    model = ScriptedModel([("quarro_open_pr", {
        "repo": target, "branch": BRANCH, "title": "Add x",
        "body": "Opened by the scripted model through OpenCode.\n"})])
    config = dict(provider_config(model.base_url), autoupdate=False, share="disabled")
    config["mcp"] = {"quarro": {
        "type": "local", "command": [os.fspath(binaries.quarro_mcp)], "enabled": True,
        "timeout": 1800000,
        "environment": {"QUARRO_SYSTEM_TEST_RUN": os.environ["QUARRO_SYSTEM_TEST_RUN"]}}}
    server = None
    chat = None
    try:
        server = AgentServer(agent_roots.run, agent_roots.coding, config=config)
        home = human_dir("home", 0o700)
        env = human_environment(users.human, home)
        env.update(HOME=users.human.home, XDG_DATA_HOME=f"{home}/data",
                   XDG_CONFIG_HOME=f"{home}/config", XDG_CACHE_HOME=f"{home}/cache",
                   XDG_STATE_HOME=f"{home}/state")
        env.update(road.env)  # the road's own state directory for the bridge
        env["PATH"] = SYSTEM_PATH  # the real opencode, not the stand-ins of road.env
        chat = TerminalRun(users.human, users.agent.gid, [os.fspath(binaries.quarro), "--bridge"],
                           road.project, env)
        assert chat.read_until(lambda text: target in text and "quarro: mounted" in text, 300), \
            chat.raw.decode(errors="replace")[-3000:]
        assert chat.status is None

        session = api(server, "POST", "/session", {}, directory=target)
        api(server, "POST", f"/session/{session['id']}/message",
            {"parts": [{"type": "text", "text": "Open a pull request for feat/x."}]},
            directory=target)
        messages = api(server, "GET", f"/session/{session['id']}/message", directory=target)

        url = f"https://github.com/{OWNER}/{road.name}/pull/1"
        parts = [part for message in messages for part in message["parts"]]
        [tool] = [part for part in parts if part["type"] == "tool"]
        assert tool["tool"] == "quarro_open_pr"
        assert tool["state"]["status"] == "completed", tool
        assert json.loads(tool["state"]["output"]) == {"url": url}
        texts = [part["text"] for part in parts if part["type"] == "text"]
        assert texts[-1] == "The tool answered: " + json.dumps({"url": url},
                                                               separators=(",", ":"))
        # Pushed to the loopback github.com, and the pull request exists.
        assert bare_refs(road.bare)[f"refs/heads/{BRANCH}"] == road.feature
        assert [(p.head, p.base) for p in road.api.pulls] == [(BRANCH, "main")]
        # The model saw the tool as OpenCode names MCP tools, and its result.
        assert any("quarro_open_pr" in json.dumps(r.get("tools", [])) for r in model.requests)
    finally:
        if chat:
            chat.end()
        if server:
            server.stop()
        model.close()
        road.close()
