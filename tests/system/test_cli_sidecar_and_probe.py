"""The server sidecar and the agent server probe, on the real binary run as the
test human: every way the sidecar can be wrong, and a server that does not
answer 200. The agent server is a stand-in (a small HTTP server of the test's
own on 127.0.0.1 checking basic authentication); curl is the real one."""

import json
import os
import re
import socket

import pytest

from cli_helpers import (DOCTOR, NO_PASSWORD, NOT_RESPONDING, SIDECAR, agent_server,  # noqa: F401
                         mount_points_below, quarro, sidecar, stand_ins, write_sidecar)

NO_SIDECAR = ("quarro: no server sidecar at /run/opencode-agent/server.json \u2014 start the "
              "server with: sudo systemctl start opencode-agent\n" + DOCTOR)
INVALID = "quarro: invalid server sidecar at /run/opencode-agent/server.json: "


def remove_sidecar():
    if os.path.lexists(SIDECAR):
        if os.path.isdir(SIDECAR) and not os.path.islink(SIDECAR):
            os.rmdir(SIDECAR)
        else:
            os.unlink(SIDECAR)


@pytest.mark.parametrize("command", [[], ["list"], ["unmount"], ["unmount", "x"]])
def test_a_missing_sidecar_stops_every_command_that_needs_it(quarro, agent_roots, human_project,
                                                             stand_ins, command):
    remove_sidecar()
    result = quarro(*command, cwd=human_project)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", NO_SIDECAR)
    assert stand_ins.sudo_commands() == []


def test_a_sidecar_that_is_a_directory_or_a_dangling_link_is_missing(quarro, agent_roots,
                                                                     human_project):
    os.mkdir(SIDECAR)
    try:
        result = quarro("list", cwd=human_project)
        assert (result.returncode, result.stderr) == (1, NO_SIDECAR)
    finally:
        os.rmdir(SIDECAR)
    os.symlink("/run/opencode-agent/nowhere.json", SIDECAR)
    result = quarro("list", cwd=human_project)
    assert (result.returncode, result.stderr) == (1, NO_SIDECAR)


def test_an_unreadable_sidecar_names_the_os_error(quarro, users, agent_roots, human_project):
    write_sidecar({"url": "u", "password": "p", "projects_root": "/r"}, users.agent.gid,
                  mode=0o600)
    result = quarro("list", cwd=human_project)
    assert result.returncode == 1
    assert result.stderr == ("quarro: could not read server sidecar at "
                             "/run/opencode-agent/server.json: Permission denied (os error 13)\n" + DOCTOR)


@pytest.mark.parametrize("content, detail", [
    (b'{"url":"\xff"}', None),
    ("[1, 2]", "expected a JSON object"),
    ('"just text"', "expected a JSON object"),
    ("{}", "missing string field `url`"),
    ('{"url": 1}', "missing string field `url`"),
    ('{"url": 1, "projects_root": "/r"}', "missing string field `url`"),
    ('{"url": "u", "password": null, "projects_root": "/r"}', "missing string field `password`"),
    ('{"url": "u", "password": "p"}', "missing string field `projects_root`"),
    ('{"url": "u", "password": "p", "projects_root": ["/r"]}',
     "missing string field `projects_root`"),
])
def test_invalid_sidecar_content(quarro, users, agent_roots, human_project, content, detail):
    write_sidecar(content, users.agent.gid)
    result = quarro("list", cwd=human_project)
    assert result.returncode == 1
    if detail is None:
        assert result.stderr == ("quarro: could not read server sidecar at "
                                 "/run/opencode-agent/server.json: stream did not contain "
                                 "valid UTF-8\n" + DOCTOR)
    else:
        assert result.stderr == INVALID + detail + "\n" + DOCTOR


@pytest.mark.parametrize("content, line", [
    ("", 1),
    ('{\n  "url": nope }', 2),
    ('{"url": "u"} trailing', 1),
    ('{"url": "u",\n\n}', 3),
])
def test_a_sidecar_that_is_not_json_names_line_and_column(quarro, users, agent_roots,
                                                          human_project, content, line):
    write_sidecar(content, users.agent.gid)
    result = quarro("list", cwd=human_project)
    assert result.returncode == 1
    # The reader's own description, ending in the position of the error.
    assert re.fullmatch(re.escape(INVALID + "invalid JSON: ") + r"[^\n]+ at line " + str(line) +
                        r" column [1-9][0-9]*\n" + re.escape(DOCTOR), result.stderr), result.stderr


def test_a_sidecar_link_to_a_regular_file_is_read_with_the_targets_group(
        quarro, users, agent_roots, human_project, stand_ins, agent_server):
    target = agent_roots.run / "real.json"
    with open(target, "w") as f:
        json.dump({"url": agent_server.url, "password": agent_server.password,
                   "projects_root": str(agent_roots.coding), "extra": {"origins": [1]}}, f)
    os.chown(target, 0, users.other.gid)  # the group decides the agent gid
    os.chmod(target, 0o644)
    os.symlink(target, SIDECAR)
    result = quarro(cwd=human_project)
    assert result.returncode == 0, result.stderr
    [mount] = [c for c in stand_ins.sudo_commands() if c[1:2] == ["__mount-export"]]
    assert mount[4] == (f"u:{users.human.uid}:{users.agent.uid}:1 "
                        f"g:{users.human.gid}:{users.other.gid}:1")


def test_list_with_an_empty_coding_root(quarro, sidecar, human_project):
    result = quarro("list", cwd=human_project)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, f"quarro: no open projects under {sidecar['projects_root']}\n", "")


@pytest.mark.parametrize("status", [401, 302, 404, 500])
def test_a_server_that_does_not_answer_200_is_not_responding_and_the_export_stays(
        quarro, sidecar, agent_server, agent_roots, human_project, stand_ins, status):
    agent_server.status = status
    result = quarro(cwd=human_project)
    assert result.returncode == 1
    assert result.stderr == NOT_RESPONDING
    assert agent_server.requests == [{"path": "/global/health", "authorised": True}]
    assert mount_points_below(agent_roots.coding) == [str(agent_roots.coding / "project")]
    assert stand_ins.runs("opencode") == []


def test_a_wrong_password_is_not_responding(quarro, users, sidecar, agent_server, human_project,
                                            stand_ins):
    write_sidecar(dict(sidecar, password="wrong"), users.agent.gid)
    result = quarro(cwd=human_project)
    assert (result.returncode, result.stderr) == (1, NOT_RESPONDING)
    assert agent_server.requests == [{"path": "/global/health", "authorised": False}]


def test_a_url_with_a_trailing_slash_gets_two_slashes(quarro, users, sidecar, agent_server,
                                                      human_project):
    write_sidecar(dict(sidecar, url=agent_server.url + "/"), users.agent.gid)
    result = quarro(cwd=human_project)
    assert (result.returncode, result.stderr) == (1, NOT_RESPONDING)
    assert [r["path"] for r in agent_server.requests] == ["//global/health"]


def test_without_curl_the_server_is_not_responding(quarro, sidecar, stand_ins, human_project):
    no_curl = stand_ins.root / "no-curl"
    no_curl.mkdir()
    os.chmod(no_curl, 0o755)
    for name in ("sudo", "opencode"):
        os.symlink(stand_ins.bin / name, no_curl / name)
    for name in ("id", "git"):
        os.symlink(f"/usr/bin/{name}", no_curl / name)
    result = quarro(cwd=human_project, path=str(no_curl))
    assert (result.returncode, result.stderr) == (1, NOT_RESPONDING)


def test_the_password_never_appears_on_a_command_line(quarro, sidecar, agent_server,
                                                      human_project, stand_ins):
    result = quarro(cwd=human_project)
    assert result.returncode == 0, result.stderr
    # With the password, then without credentials: the server must refuse that.
    assert agent_server.requests == [{"path": "/global/health", "authorised": True},
                                     {"path": "/global/health", "authorised": False}]
    # Looked for in every process's /proc/<pid>/cmdline while curl was asking.
    assert agent_server.password_seen_in == []
    assert stand_ins.runs("opencode")[0]["password"] == agent_server.password




def test_a_server_open_to_everyone_is_refused_and_no_chat_opens(quarro, sidecar, agent_server,
                                                                agent_roots, human_project,
                                                                stand_ins):
    agent_server.open_to_all = True
    result = quarro(cwd=human_project)
    assert (result.returncode, result.stderr) == (1, NO_PASSWORD)
    assert agent_server.requests == [{"path": "/global/health", "authorised": True},
                                     {"path": "/global/health", "authorised": False}]
    assert stand_ins.runs("opencode") == []
    assert mount_points_below(agent_roots.coding) == [str(agent_roots.coding / "project")]


HELP_SERVER_OPTION = "Options:\n  -h, --help   show help\n      --server <url>  attach\n"


@pytest.mark.parametrize("help_text,status,message", [
    (HELP_SERVER_OPTION, 0, None),
    ("Commands:\n  opencode run [message..]  run opencode\n", 1,
     "quarro: the installed opencode offers neither `--server` nor `attach <url>` (see "
     "`opencode --help`), so no chat can attach to the agent server \u2014 install an OpenCode "
     "CLI that does (npm package opencode-ai)\n"),
])
def test_the_chat_takes_the_form_the_installed_cli_offers(quarro, sidecar, agent_server,
                                                          agent_roots, human_project, stand_ins,
                                                          help_text, status, message):
    """An older CLI with a --server option gets the old argv and is probed on
    /api/info; a CLI that offers neither form is refused before the probe."""
    (stand_ins.bin / "opencode").unlink()
    stand_ins.add_recorder("opencode", help_text=help_text)
    agent_server.ROUTE = "/api/info"
    result = quarro(cwd=human_project, env={"OPENCODE_SERVER_PASSWORD": "the human's own",
                                            "OPENCODE_SERVER_USERNAME": "someone"})
    target = str(agent_roots.coding / "project")
    if message:
        assert (result.returncode, result.stderr) == (status, message)
        assert agent_server.requests == []
        assert stand_ins.runs("opencode") == []
        return
    assert result.returncode == 0, result.stderr
    assert [r["path"] for r in agent_server.requests] == ["/api/info", "/api/info"]
    [chat] = stand_ins.runs("opencode")
    assert chat["argv"] == ["--server", agent_server.url, target]
    assert (chat["password"], chat["username"]) == (agent_server.password, "opencode")


def test_a_server_that_never_answers_is_not_responding(quarro, users, sidecar, human_project,
                                                       stand_ins):
    """A server that accepts the connection and says nothing (which the real
    one never does on purpose): the probe gives up at its time limit."""
    hung = socket.socket()
    hung.bind(("127.0.0.1", 0))
    hung.listen(8)
    try:
        write_sidecar(dict(sidecar, url="http://127.0.0.1:%d" % hung.getsockname()[1]),
                      users.agent.gid)
        result = quarro(cwd=human_project)
        assert (result.returncode, result.stderr) == (1, NOT_RESPONDING)
        assert stand_ins.runs("opencode") == []
    finally:
        hung.close()
