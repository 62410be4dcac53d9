"""The live-exports resource of quarro-mcp on real idmapped mounts.

quarro-mcp runs as the agent account and reads its own mount table; the
exports are made the way the host command makes them (the sudo_idmap_mount
fixture, with quarro's own mount code) below the fixed coding root, which is a
tmpfs of this test's private mount namespace.
"""

import json
import os
import subprocess

import pytest

import harness

READ = (b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}}\n'
        b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n'
        b'{"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"quarro://exports"}}\n')


@pytest.fixture
def human_tmp(reachable_human_tmp):
    """The host sources are what is tested here, as the agent resolves them,
    so the human's directories are ones the agent can reach by their path
    (quarro, which exports no such directory, is not involved)."""
    return reachable_human_tmp


def read_exports(binaries, users):
    """The resource's text, exactly as quarro-mcp writes it, run as the agent."""
    result = harness.run_as(users.agent, [binaries.quarro_mcp], input=READ, text=False)
    assert (result.returncode, result.stderr) == (0, b"")
    lines = result.stdout.split(b"\n")
    assert len(lines) == 3 and lines[2] == b""
    response = json.loads(lines[1])
    assert response["id"] == 2
    (content,) = response["result"]["contents"]
    assert content["uri"] == "quarro://exports"
    assert content["mimeType"] == "application/json"
    return content["text"]


def entry(name, path, source):
    return {"name": name, "path": os.fspath(path),
            "source": None if source is None else os.path.realpath(source)}


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def test_no_export_gives_an_empty_list(binaries, users, agent_roots):
    assert read_exports(binaries, users) == '{"exports":[]}'


def test_an_export_is_listed_with_its_host_source(binaries, users, agent_roots, human_dir,
                                                   sudo_idmap_mount):
    web = human_dir("web")
    target = agent_roots.coding / "web"
    sudo_idmap_mount(web, target)
    assert read_exports(binaries, users) == compact({"exports": [entry("web", target, web)]})


def test_an_export_whose_host_directory_was_deleted_has_source_null(
        binaries, users, agent_roots, human_dir, sudo_idmap_mount):
    gone, kept = human_dir("gone"), human_dir("kept")
    sudo_idmap_mount(gone, agent_roots.coding / "gone")
    sudo_idmap_mount(kept, agent_roots.coding / "kept")
    os.rmdir(gone)
    assert read_exports(binaries, users) == compact({"exports": [
        entry("gone", agent_roots.coding / "gone", None),
        entry("kept", agent_roots.coding / "kept", kept)]})


def test_exports_at_any_depth_in_component_order_and_plain_binds_left_out(
        binaries, users, agent_roots, human_dir, sudo_idmap_mount):
    deep, shallow, plain = human_dir("deep"), human_dir("shallow"), human_dir("plain")
    sudo_idmap_mount(shallow, agent_roots.coding / "group-b")
    sudo_idmap_mount(deep, agent_roots.coding / "group" / "deep")
    plain_target = agent_roots.coding / "plain"
    harness.run_as(users.human, ["sudo", "-n", "mkdir", "-p", plain_target], check=True)
    harness.run_as(users.human, ["sudo", "-n", "mount", "-o", "bind,nosuid,nodev", plain,
                                 plain_target], check=True)
    try:
        assert read_exports(binaries, users) == compact({"exports": [
            entry("deep", agent_roots.coding / "group" / "deep", deep),
            entry("group-b", agent_roots.coding / "group-b", shallow)]})
    finally:
        harness.unmount_lazily(plain_target)


def test_every_read_sees_the_mounts_of_that_moment(binaries, users, agent_roots, human_dir,
                                                   sudo_idmap_mount):
    """One quarro-mcp process, three reads: before, during and after an export."""
    web = human_dir("web")
    target = agent_roots.coding / "web"
    request = b'{"id":%d,"method":"resources/read","params":{"uri":"quarro://exports"}}\n'
    marker = f"{harness.processes.MARKER}={os.environ.get(harness.processes.MARKER, '')}"
    proc = subprocess.Popen(
        ["sudo", "-n", "-u", users.agent.name, "-H", "--", "env", marker,
         os.fspath(binaries.quarro_mcp)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    texts = []
    try:
        for step in range(3):
            if step == 1:
                sudo_idmap_mount(web, target)
            elif step == 2:
                harness.unmount_lazily(target)
            proc.stdin.write(request % step)
            proc.stdin.flush()
            texts.append(json.loads(proc.stdout.readline())["result"]["contents"][0]["text"])
        proc.stdin.close()
        assert proc.wait(timeout=60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert texts == ['{"exports":[]}', compact({"exports": [entry("web", target, web)]}),
                     '{"exports":[]}']
