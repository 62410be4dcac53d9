"""The agent's whole road, on real parts: the human runs `quarro --bridge` in a
repository whose origin is git@github.com:<owner>/<repo>.git on the loopback
github.com; quarro exports it, starts the bridge and becomes the chat. The chat
is a stand-in (tests/system/opencode_chat_stand_in.py), because the real OpenCode chat needs a
model: as the agent it commits on a branch in the export, runs `quarro-mcp` as
opencode-agent and speaks MCP to it like a real client (initialize,
notifications/initialized, tools/list, resources/list, resources/read,
tools/call open_pr, notifications/cancelled); once more, the client is the
official MCP TypeScript SDK's. When the chat ends the bridge stops by itself."""

import json
import os
import shutil

import pytest

import test_mcp_sdk_client as sdk
from bridge_helpers import OWNER, git
from cli_helpers import agent_server, sidecar, stand_ins  # noqa: F401
from road_helpers import SDK_CHAT, processes_mentioning, road, wait_for  # noqa: F401

# The host source as the agent's quarro-mcp sees it: quarro exports only a
# directory the agent cannot reach by its path, so none.
UNREACHABLE = None


BRANCH = "feat/demo-greeting"


def answers(exchange):
    return [message for to, message in exchange if to == "client"]


def sent(exchange):
    return [message for to, message in exchange if to == "server"]


def tool_call_result(exchange):
    [call] = [m for m in sent(exchange) if m.get("method") == "tools/call"]
    [answer] = [m for m in answers(exchange) if m["id"] == call["id"]]
    return answer["result"]


def assert_bridge_stopped(road, pid):
    socket_path = road.bridge_dir / f"bridge-{pid}.sock"
    log = road.bridge_dir / "bridge.log"
    wait_for(lambda: "quarro client exited; stopping\n" in log.read_text(), "the bridge to stop")
    wait_for(lambda: not processes_mentioning(os.fspath(socket_path)), "the bridge to exit")
    assert not socket_path.exists()
    assert log.read_text() == (f"listening on {socket_path} (uid {road.users.agent.uid})\n"
                               "quarro client exited; stopping\n")


def assert_mcp_session(road, target):
    """The client's side of the session: every request answered in order, the
    notifications never, and the export listed with its host source."""
    exchange = road.exchange()
    assert [m.get("method") for m in sent(exchange)] == [
        "initialize", "notifications/initialized", "tools/list", "resources/list",
        "resources/read", "tools/call", "notifications/cancelled", "ping"]
    assert [m["id"] for m in answers(exchange)] == [1, 2, 3, 4, 5, 6]
    initialize, tools, listed, resource, _, ping = answers(exchange)
    assert initialize["result"]["protocolVersion"] == "2025-11-25"
    assert initialize["result"]["serverInfo"] == {"name": "quarro", "version": "1.8.0"}
    assert [tool["name"] for tool in tools["result"]["tools"]] == ["open_pr"]
    assert [item["uri"] for item in listed["result"]["resources"]] == ["quarro://exports"]
    [content] = resource["result"]["contents"]
    assert json.loads(content["text"]) == {"exports": [
        {"name": "project", "path": os.fspath(target), "source": UNREACHABLE}]}
    assert ping == {"id": 6, "jsonrpc": "2.0", "result": {}}


def test_the_agent_opens_a_pull_request_through_the_whole_road(road, users, agent_roots):
    status, out, err, pid = road.run_chat()
    assert (status, err) == (0, ""), out
    target = agent_roots.coding / "project"
    assert "  [agent] chat attached to the agent server http://127.0.0.1:" in out
    assert f"; project {target}\n" in out
    assert_mcp_session(road, target)

    # The agent's commit, stored through the export as the human's, is on the
    # loopback github.com, and the pull request was created for it.
    url = f"https://github.com/{OWNER}/{road.name}/pull/1"
    assert tool_call_result(road.exchange()) == {
        "content": [{"text": json.dumps({"url": url}, separators=(",", ":")), "type": "text"}],
        "isError": False}
    commit = git(users.human, road.project, "rev-parse", f"refs/heads/{BRANCH}").stdout.strip()
    assert git(users.human, road.project, "rev-parse", f"{commit}~1").stdout.strip() == road.feature
    assert os.stat(road.project / "GREETING.md").st_uid == users.human.uid
    assert road.refs()[f"refs/heads/{BRANCH}"] == commit
    [pull] = road.api.state.pulls
    assert (pull.repository, pull.head, pull.base, pull.title, pull.url) == (
        f"{OWNER}/{road.name}", BRANCH, "main", "Add a greeting", url)
    assert f"  [agent] open_pr: {url}\n" in out

    # One audit record for the one call.
    [record] = road.audit()
    assert record.pop("time") > 0
    assert record == {"ok": True, "repo": os.fspath(target), "branch": BRANCH, "url": url}

    assert_bridge_stopped(road, pid)


PREFIXES = "feat/, fix/, docs/, chore/, refactor/, test/, perf/, build/, ci/, style/"
NOT_LIVE = "this repository is not a live quarro export; run `quarro` from the project checkout"


# Each row: the branch the agent names (committed on first, or not), the repo
# it names instead of the export (None: the export), the text it gets back, and
# the audit record's kind and error.
@pytest.mark.parametrize("branch, commit, repo, message, kind, audited", [
    ("main", "0", None, "refusing to open a PR from the default branch", "error", None),
    ("wip/greeting", "1", None, f"branch must start with one of: {PREFIXES}", "error", None),
    (BRANCH, "1", "/var/lib/opencode-agent/coding", NOT_LIVE, "not-exported",
     "not a live quarro export: /var/lib/opencode-agent/coding"),
])
def test_a_refused_call_comes_back_as_an_error_and_nothing_is_pushed(
        road, users, agent_roots, branch, commit, repo, message, kind, audited):
    refs_before = road.refs()
    target = agent_roots.coding / "project"
    settings = {"QUARRO_DEMO_BRANCH": branch, "QUARRO_DEMO_COMMIT": commit}
    if repo:
        settings["QUARRO_DEMO_REPO"] = repo
    status, out, err, pid = road.run_chat(**settings)
    assert (status, err) == (0, ""), out
    assert_mcp_session(road, target)
    assert tool_call_result(road.exchange()) == {
        "content": [{"text": message, "type": "text"}], "isError": True}
    assert f"  [agent] open_pr refused: {message}\n" in out
    assert road.refs() == refs_before, "something was pushed"
    assert road.api.state.operations == []  # gh was not even asked

    [record] = road.audit()
    assert record.pop("time") > 0
    assert record == {"ok": False, "kind": kind, "error": audited or message,
                      "repo": repo or os.fspath(target), "branch": branch}

    assert_bridge_stopped(road, pid)


def test_the_official_sdk_client_opens_a_pull_request_through_the_bridge(road, users,
                                                                          agent_roots, human_tmp):
    """The same road with a real MCP client from npm, which checks every answer
    against the protocol's schemas; skipped when npm cannot install it."""
    client = human_tmp / "sdk-client"
    shutil.copytree(sdk.install_client(), client, symlinks=True)
    shutil.copy(os.path.join(sdk.CLIENT_SOURCE, "road_client.mjs"), client)
    road.use_chat(SDK_CHAT)
    report_path = road.stand_ins.records / "sdk-report.json"
    branch = "feat/sdk-greeting"
    status, out, err, pid = road.run_chat(QUARRO_DEMO_BRANCH=branch,
                                          QUARRO_ROAD_CLIENT_DIR=os.fspath(client),
                                          QUARRO_ROAD_REPORT=os.fspath(report_path))
    assert (status, err) == (0, ""), out
    report = json.loads(report_path.read_text())
    target = agent_roots.coding / "project"
    url = f"https://github.com/{OWNER}/{road.name}/pull/1"
    assert report["serverVersion"] == {"name": "quarro", "version": "1.8.0"}
    assert [tool["name"] for tool in report["tools"]["tools"]] == ["open_pr"]
    assert json.loads(report["exports"]["contents"][0]["text"]) == {"exports": [
        {"name": "project", "path": os.fspath(target), "source": UNREACHABLE}]}
    assert report["call"] == {
        "content": [{"type": "text", "text": json.dumps({"url": url}, separators=(",", ":"))}],
        "isError": False}
    assert report["serverStderr"] == ""
    commit = git(users.human, road.project, "rev-parse", f"refs/heads/{branch}").stdout.strip()
    assert road.refs()[f"refs/heads/{branch}"] == commit
    [record] = road.audit()
    del record["time"]
    assert record == {"ok": True, "repo": os.fspath(target), "branch": branch, "url": url}
    assert_bridge_stopped(road, pid)
