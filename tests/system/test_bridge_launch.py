"""The whole road through `quarro --bridge` as the human: the bridge
directories made by quarro's root step through sudo with their owners and
modes, the origin record, the bridge started through setsid with its socket
bridge-<pid>.sock (0660, the agent's group), the agent's open_pr answered with
a real push, and the bridge stopping by itself, its socket removed, when the
chat ends.

Real parts: sudo, mount, setsid, git over SSH to the loopback github.com, gh
against the test's GitHub API. Stand-ins: the agent server and the chat (an
`opencode` script that waits until the test lets it end). The human is a
member of the agent's group (the sidecar's group), as the bridge directories
require; the test accounts get that membership here as a supplementary group."""

import json
import os
import secrets
import stat
import subprocess

import pytest

from bridge_helpers import (OWNER, GhApi, bare_refs, call, environment, make_repository,
                            open_pr_request, run_as_user, tool_text, write_gh_config)
from cli_helpers import agent_server, sidecar, stand_ins  # noqa: F401
from road_helpers import wait_for

# The chat stand-in: records how it was started, then waits for the release
# file the test writes.
CHAT = r'''#!/usr/bin/python3
import json, os, sys, time
records = @RECORDS@
with open(os.path.join(records, "chat"), "a") as out:
    out.write(json.dumps({"argv": sys.argv[1:], "pid": os.getpid()}) + "\n")
release = os.path.join(records, "release")
for _ in range(1200):
    if os.path.exists(release):
        break
    time.sleep(0.05)
'''


@pytest.fixture
def road(users, agent_roots, human_tmp, human_dir, loopback_github, binaries, sidecar,  # noqa: F811
         agent_server, stand_ins):  # noqa: F811
    class Road:
        pass
    r = Road()
    r.name = f"hello-{secrets.token_hex(4)}"
    r.bare = loopback_github.create_repo(f"{OWNER}/{r.name}")
    r.remote = loopback_github.remote(f"{OWNER}/{r.name}")
    r.project = human_dir("project")
    r.main, r.feature = make_repository(users.human, r.project, r.remote)
    r.api = GhApi(human_tmp)
    r.gh_dir = write_gh_config(human_tmp / "gh", users.human, True, r.api.socket_path)
    r.stand_ins = stand_ins
    stand_ins.add_script("opencode", CHAT.replace("@RECORDS@", repr(str(stand_ins.records))))
    r.env = {"PATH": stand_ins.path, "QUARRO_BRIDGE": os.fspath(binaries.quarro_bridge),
             "GH_CONFIG_DIR": os.fspath(r.gh_dir),
             "XDG_STATE_HOME": os.fspath(human_dir("state", 0o700))}
    r.binary = binaries.quarro
    r.started = []
    try:
        yield r
    finally:
        (stand_ins.records / "release").write_text("")
        for process in r.started:
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        r.api.close()
        loopback_github.delete_repo(f"{OWNER}/{r.name}")


def start_quarro(road, users, *flags):
    """quarro --bridge in the project as the human (with the agent's group);
    returns the running process, which becomes the chat."""
    process = subprocess.Popen(
        [road.binary, "--bridge", *flags], cwd=road.project, env=environment(users.human, road.env),
        user=users.human.uid, group=users.human.gid, extra_groups=[users.agent.gid],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    road.started.append(process)
    wait_for(lambda: road.stand_ins.runs("chat") or process.poll() is not None, "the chat")
    assert process.poll() is None, process.communicate()
    return process


def end_chat(road, process):
    (road.stand_ins.records / "release").write_text("")
    out, err = process.communicate(timeout=30)
    (road.stand_ins.records / "release").unlink()
    road.stand_ins.runs("chat")
    (road.stand_ins.records / "chat").unlink()
    return out.decode(), err.decode()


def bridge_dir_steps(road):
    """The sudo commands that make the bridge directories."""
    return [c for c in road.stand_ins.sudo_commands() if c[1:2] == ["__bridge-dir"]]


def test_quarro_bridge_end_to_end(road, users, agent_roots):
    process = start_quarro(road, users)
    pid = process.pid
    [chat] = road.stand_ins.runs("chat")
    assert chat["pid"] == pid
    target = agent_roots.coding / "project"
    top = agent_roots.coding / ".bridges"
    mine = top / str(users.human.uid)

    # The directories, made by two sudo commands: quarro's own root step.
    assert bridge_dir_steps(road) == [
        [str(road.binary), "__bridge-dir", str(top), "0", str(users.agent.gid)],
        [str(road.binary), "__bridge-dir", str(mine), str(users.human.uid),
         str(users.agent.gid)]]
    for path, owner in ((top, 0), (mine, users.human.uid)):
        st = os.lstat(path)
        assert (stat.S_ISDIR(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (
            True, 0o750, owner, users.agent.gid)

    # The origin record, and the bridge on bridge-<pid>.sock.
    record = mine / "origins" / "project"
    assert record.read_text() == json.dumps(
        {"source": str(road.project), "remote": road.remote}, separators=(",", ":")) + "\n"
    socket_path = mine / f"bridge-{pid}.sock"
    wait_for(socket_path.exists, "the bridge socket")
    st = os.lstat(socket_path)
    assert (stat.S_ISSOCK(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (
        True, 0o660, users.human.uid, users.agent.gid)
    assert stat.S_IMODE(os.lstat(mine / "bridge.log").st_mode) == 0o600

    # The agent's request, answered with a real push and pull request.
    response = call(users.agent, socket_path, open_pr_request(target))
    url = f"https://github.com/{OWNER}/{road.name}/pull/1"
    assert tool_text(response) == (False, json.dumps({"url": url}, separators=(",", ":")))
    assert bare_refs(road.bare)["refs/heads/feat/x"] == road.feature

    # The chat ends: the bridge notices, removes its socket and exits.
    out, err = end_chat(road, process)
    assert err == ""
    wait_for(lambda: not socket_path.exists(), "the socket to be removed")
    log = (mine / "bridge.log").read_text()
    wait_for(lambda: "quarro client exited; stopping\n" in (mine / "bridge.log").read_text(),
             "the bridge to stop")
    assert log.startswith(f"listening on {socket_path} (uid {users.agent.uid})\n")

    # A second chat: the directories are right, no root step runs; a new socket.
    road.stand_ins.clear()
    second = start_quarro(road, users)
    assert bridge_dir_steps(road) == []
    second_socket = mine / f"bridge-{second.pid}.sock"
    wait_for(second_socket.exists, "the second bridge socket")
    assert call(users.agent, second_socket, {"id": 1, "method": "ping"}) == {
        "id": 1, "jsonrpc": "2.0", "result": {}}
    end_chat(road, second)
    wait_for(lambda: not second_socket.exists(), "the second socket to be removed")


def test_a_symlinked_bridge_directory_is_refused_and_the_chat_still_opens(road, users,
                                                                          agent_roots):
    top = agent_roots.coding / ".bridges"
    os.mkdir(top, 0o750)
    os.chown(top, 0, users.agent.gid)
    elsewhere = agent_roots.home / "elsewhere"
    os.mkdir(elsewhere)
    mine = top / str(users.human.uid)
    os.symlink(elsewhere, mine)
    process = start_quarro(road, users)
    out, err = end_chat(road, process)
    assert err == (f"quarro: {mine} must not be a symlink \u2014 refusing\n"
                   f"quarro: could not prepare {top} \u2014 open_pr disabled\n")
    assert bridge_dir_steps(road) == []
    assert os.listdir(elsewhere) == []


def test_a_bridge_program_that_is_not_executable_disables_open_pr(road, users, agent_roots,
                                                                  human_tmp):
    program = human_tmp / "quarro-bridge"
    program.write_text("#!/bin/sh\n")
    os.chmod(program, 0o644)
    road.env["QUARRO_BRIDGE"] = os.fspath(program)
    process = start_quarro(road, users)
    out, err = end_chat(road, process)
    assert err == f"quarro: {program} not found \u2014 open_pr disabled\n"
    mine = agent_roots.coding / ".bridges" / str(users.human.uid)
    assert not list(mine.glob("*.sock"))


def test_a_bridge_tree_the_agent_made_is_not_adopted(road, users, agent_roots, human_tmp):
    # The agent owns the coding root: it can make .bridges/<uid> itself, with
    # bridge.log a link to a file of the human's, before the human's first
    # quarro --bridge. Root must not hand that tree to the human.
    top = agent_roots.coding / ".bridges"
    mine = top / str(users.human.uid)
    for path in (top, mine):
        os.mkdir(path, 0o777)
        os.chown(path, users.agent.uid, users.agent.gid)
    precious = human_tmp / "precious"
    precious.write_text("keep\n")
    os.chown(precious, users.human.uid, users.human.gid)
    os.symlink(precious, mine / "bridge.log")
    process = start_quarro(road, users)
    out, err = end_chat(road, process)
    assert err == (f"quarro: refusing to take over {top}: it belongs to uid {users.agent.uid}\n"
                   f"quarro: could not prepare {top} \u2014 open_pr disabled\n")
    assert (os.lstat(top).st_uid, os.lstat(mine).st_uid) == (users.agent.uid, users.agent.uid)
    assert precious.read_text() == "keep\n"
    assert not list(mine.glob("*.sock"))


def test_a_linked_bridge_log_is_not_written_through(road, users, agent_roots, human_tmp):
    precious = human_tmp / "precious"
    precious.write_text("keep\n")
    os.chown(precious, users.human.uid, users.human.gid)
    process = start_quarro(road, users)
    end_chat(road, process)
    mine = agent_roots.coding / ".bridges" / str(users.human.uid)
    wait_for(lambda: not list(mine.glob("*.sock")), "the first bridge to stop")
    (mine / "bridge.log").unlink()
    os.symlink(precious, mine / "bridge.log")
    road.stand_ins.clear()
    second = start_quarro(road, users)
    out, err = end_chat(road, second)
    assert err == ""
    assert precious.read_text() == "keep\n"
    assert not list(mine.glob("*.sock"))


def test_the_origin_is_pinned_on_first_use_and_replaced_only_when_accepted(road, users,
                                                                         agent_roots,
                                                                         loopback_github):
    mine = agent_roots.coding / ".bridges" / str(users.human.uid)
    record = mine / "origins" / "project"
    target = agent_roots.coding / "project"

    def recorded():
        return json.loads(record.read_text())["remote"]

    process = start_quarro(road, users)
    out, err = end_chat(road, process)
    assert f"quarro: recorded origin {road.remote} for project\n" in out, (out, err)
    assert recorded() == road.remote
    wait_for(lambda: not list(mine.glob("*.sock")), "the first bridge to stop")

    # The agent points origin at a repository of its choosing: the record
    # stays, both URLs are shown, and open_pr refuses the new origin.
    other = f"{OWNER}/other-{secrets.token_hex(3)}"
    evil = loopback_github.create_repo(other)
    try:
        evil_url = loopback_github.remote(other)
        run_as_user(users.agent, ["git", "-C", target, "config", "remote.origin.url",
                                  evil_url])
        road.stand_ins.clear()
        second = start_quarro(road, users)
        socket_path = mine / f"bridge-{second.pid}.sock"
        wait_for(socket_path.exists, "the second bridge socket")
        response = call(users.agent, socket_path, open_pr_request(target))
        assert tool_text(response) == (True, (
            "remote.origin.url differs from the origin recorded for this export; the bridge "
            "pushes only to the recorded origin (the human accepts a new one with `quarro "
            "--bridge --accept-origin`)"))
        out, err = end_chat(road, second)
        assert "recorded origin" not in out
        assert err.endswith(
            "quarro: the origin of project differs from the recorded one; open_pr keeps pushing "
            "only to the recorded origin\n"
            f"quarro:   recorded origin:   {road.remote}\n"
            f"quarro:   repository origin: {evil_url}\n"
            "quarro: if the new origin is right, accept it with `quarro --bridge "
            "--accept-origin` in the project\n"), err
        assert recorded() == road.remote
        assert bare_refs(evil) == {}
        wait_for(lambda: not list(mine.glob("*.sock")), "the second bridge to stop")

        # Unmounting keeps the record; only the human's explicit accept
        # replaces it.
        run_as_user(users.human, [road.binary, "unmount", "project"],
                    env=road.env, groups=[users.agent.gid], check=False)
        assert recorded() == road.remote
        road.stand_ins.clear()
        third = start_quarro(road, users, "--accept-origin")
        out, err = end_chat(road, third)
        assert f"quarro: recorded origin {evil_url} for project\n" in out, (out, err)
        assert recorded() == evil_url
    finally:
        loopback_github.delete_repo(other)
