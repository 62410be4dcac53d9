"""The bridge daemon on real parts: its command line, the start-up checks of
the bridge directory, the socket, admission of the agent's uid only, the
parent watch and the stop on a signal."""

import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import time

import pytest

import harness
from bridge_helpers import Bridge, call, exchange, make_bridge_dirs, run_as_user

USAGE = ("usage: quarro-bridge --socket <path> --allow-uid <uid> --allow-gid <gid> "
         "[--projects-root <path>] [--parent-pid <pid>]\n")
PING = {"jsonrpc": "2.0", "id": 1, "method": "ping"}
PONG = {"id": 1, "jsonrpc": "2.0", "result": {}}


@pytest.mark.parametrize("argv", [["--help"], ["-h"], ["--socket", "/x", "--help"],
                                  ["--fork", "--allow-uid", "-5", "-h"]])
def test_help_anywhere_prints_the_usage_and_exits_0(binaries, argv):
    result = harness.run([binaries.quarro_bridge, *argv])
    assert (result.returncode, result.stdout, result.stderr) == (0, USAGE, "")


@pytest.mark.parametrize("argv, message", [
    ([], "the following argument is required: --socket"),
    (["--socket", "/s", "--allow-uid", "-5"], "argument --allow-uid: not a number"),
    (["--allow-uid", "1", "--socket"], "argument --socket: expected a value"),
    (["--fork"], "unrecognized argument: --fork"),
    (["--socket=/s", "--allow-uid=1"], "the following argument is required: --allow-gid"),
    (["--socket", "/s", "--allow-uid", "1", "--allow-gid", "2", "--parent-pid", "-"],
     "argument --parent-pid: not a number"),
])
def test_usage_errors_exit_2(binaries, argv, message):
    result = harness.run([binaries.quarro_bridge, *argv])
    assert (result.returncode, result.stdout, result.stderr) == (
        2, "", f"quarro-bridge: {message}\n" + USAGE)


@pytest.fixture
def bridge_dir(users, agent_roots):
    return make_bridge_dirs(agent_roots.coding, users.human, users.agent)


def start_up(binaries, users, agent_roots, socket_path, gid=None):
    """Runs the bridge as the human (member of the agent's group) and expects it
    to fail at start-up; returns (exit status, standard error)."""
    gid = users.agent.gid if gid is None else gid
    result = run_as_user(users.human, [
        binaries.quarro_bridge, "--socket", socket_path, "--allow-uid", str(users.agent.uid),
        "--allow-gid", str(gid), "--projects-root", agent_roots.coding], check=False,
        groups=[users.agent.gid], timeout=20)
    return result.returncode, result.stderr


def test_start_up_refuses_a_badly_prepared_bridge_directory(binaries, users, agent_roots,
                                                            bridge_dir):
    socket_path = bridge_dir / "bridge-1.sock"
    refused = lambda message: (1, f"quarro-bridge: {message}\n")  # noqa: E731

    for mode in (0o755, 0o2750, 0o1750, 0o770):
        os.chmod(bridge_dir, mode)
        assert start_up(binaries, users, agent_roots, socket_path) == refused(
            "bridge directory must have mode 0750"), oct(mode)
    os.chmod(bridge_dir, 0o750)

    os.chown(bridge_dir, 0, users.agent.gid)
    assert start_up(binaries, users, agent_roots, socket_path) == refused(
        "bridge directory is not owned by the bridge user")
    os.chown(bridge_dir, users.human.uid, users.human.gid)
    assert start_up(binaries, users, agent_roots, socket_path) == refused(
        "bridge directory must be group-owned by the agent's effective group")
    os.chown(bridge_dir, users.human.uid, users.agent.gid)

    for name in ("bridge-.sock", "sock-1.sock", "bridge-1.socket"):
        assert start_up(binaries, users, agent_roots, bridge_dir / name) == refused(
            "socket must be named bridge-<pid>.sock")
    missing = bridge_dir.parent / "4000000000"
    assert start_up(binaries, users, agent_roots, missing / "bridge-1.sock") == refused(
        f"bridge directory is missing: {missing}")

    # A symbolic link to the right directory passes the status checks but is
    # never opened.
    link = agent_roots.coding / "link"
    os.symlink(bridge_dir, link)
    assert start_up(binaries, users, agent_roots, link / "bridge-1.sock") == refused(
        "could not open the bridge directory: Too many levels of symbolic links (os error 40)")

    outside = agent_roots.home / "elsewhere.log"
    os.symlink(outside, bridge_dir / "audit.log")
    assert start_up(binaries, users, agent_roots, socket_path) == refused(
        "could not open bridge state: Too many levels of symbolic links (os error 40)")
    assert not os.path.lexists(outside)
    os.unlink(bridge_dir / "audit.log")
    assert not list(bridge_dir.glob("*.sock"))


def test_the_socket_replaces_a_stale_one_and_belongs_to_the_agents_group(
        binaries, users, agent_roots, human_tmp, bridge_dir):
    socket_path = bridge_dir / "bridge-77.sock"
    socket_path.write_text("stale")
    bridge = Bridge(binaries.quarro_bridge, users.human, socket_path, users.agent.uid,
                    users.agent.gid, agent_roots.coding, human_tmp / "bridge.log")
    try:
        bridge.wait_listening()
        st = os.lstat(socket_path)
        assert stat.S_ISSOCK(st.st_mode)
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (
            0o660, users.human.uid, users.agent.gid)
        origins = os.lstat(bridge_dir / "origins")
        assert stat.S_ISDIR(origins.st_mode) and stat.S_IMODE(origins.st_mode) == 0o700
        assert stat.S_IMODE(os.lstat(bridge_dir / "audit.log").st_mode) == 0o600
        assert bridge.log() == f"listening on {socket_path} (uid {users.agent.uid})\n"
    finally:
        assert bridge.stop() == 0
    assert not socket_path.exists()


def test_only_the_agent_uid_is_answered(binaries, users, agent_roots, human_tmp, bridge_dir):
    socket_path = bridge_dir / "bridge-78.sock"
    bridge = Bridge(binaries.quarro_bridge, users.human, socket_path, users.agent.uid,
                    users.agent.gid, agent_roots.coding, human_tmp / "bridge.log")
    try:
        bridge.wait_listening()
        assert call(users.agent, socket_path, PING) == PONG
        # Root can connect to anything; the other user is given the agent's
        # group so that only the peer check stands in its way.
        assert exchange(harness.look_up_user("root"), socket_path, b'{"id":1,"method":"ping"}\n') == b""
        assert run_as_user(users.other, ["python3", "-c", CONNECT, socket_path],
                           groups=[users.agent.gid]).stdout == ""
        bridge.wait_log(f"rejected peer uid {users.other.uid}; expected {users.agent.uid}\n")
        log = bridge.log()
        assert f"rejected peer uid 0; expected {users.agent.uid}\n" in log
        assert call(users.agent, socket_path, PING) == PONG
        assert not (bridge_dir / "audit.log").read_text()
    finally:
        bridge.stop()


CONNECT = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(30)
s.connect(sys.argv[1])
try:
    s.sendall(b'{"id":1,"method":"ping"}\n')
    print(s.recv(100).decode(), end="")
except (BrokenPipeError, ConnectionResetError):  # closed without an answer
    pass
"""


def test_the_bridge_stops_when_its_parent_exits(binaries, users, agent_roots, human_tmp,
                                                bridge_dir):
    parent = subprocess.Popen(["sleep", "300"])
    socket_path = bridge_dir / "bridge-79.sock"
    bridge = Bridge(binaries.quarro_bridge, users.human, socket_path, users.agent.uid,
                    users.agent.gid, agent_roots.coding, human_tmp / "bridge.log",
                    parent_pid=parent.pid)
    try:
        bridge.wait_listening()
        assert call(users.agent, socket_path, PING) == PONG
        parent.kill()
        parent.wait()
        assert bridge.wait(10) == 0
        assert bridge.log().endswith("quarro client exited; stopping\n")
        assert "signal received" not in bridge.log()
        assert not socket_path.exists()
    finally:
        parent.kill()
        parent.wait()
        bridge.stop()


@pytest.mark.parametrize("parent_pid", [None, 1, 0, -5])
def test_without_a_parent_to_watch_the_bridge_keeps_running(binaries, users, agent_roots,
                                                            human_tmp, bridge_dir, parent_pid):
    socket_path = bridge_dir / "bridge-80.sock"
    bridge = Bridge(binaries.quarro_bridge, users.human, socket_path, users.agent.uid,
                    users.agent.gid, agent_roots.coding, human_tmp / "bridge.log",
                    parent_pid=parent_pid)
    try:
        bridge.wait_listening()
        time.sleep(0.6)  # three rounds of the idle loop
        assert bridge.process.poll() is None
        assert call(users.agent, socket_path, PING) == PONG
    finally:
        assert bridge.stop() == 0


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_signal_stops_the_bridge_and_removes_its_socket(binaries, users, agent_roots, human_tmp,
                                                          bridge_dir, signal_number):
    socket_path = bridge_dir / "bridge-81.sock"
    bridge = Bridge(binaries.quarro_bridge, users.human, socket_path, users.agent.uid,
                    users.agent.gid, agent_roots.coding, human_tmp / "bridge.log")
    bridge.wait_listening()
    bridge.process.send_signal(signal_number)
    assert bridge.wait(10) == 0
    assert bridge.log().endswith(f"signal received; stopping ({socket_path})\n")
    assert not socket_path.exists()


def test_a_socket_taken_over_meanwhile_is_left_in_place(binaries, users, agent_roots, human_tmp,
                                                        bridge_dir):
    socket_path = bridge_dir / "bridge-82.sock"
    bridge = Bridge(binaries.quarro_bridge, users.human, socket_path, users.agent.uid,
                    users.agent.gid, agent_roots.coding, human_tmp / "bridge.log")
    bridge.wait_listening()
    os.unlink(socket_path)
    socket_path.write_text("another bridge's")
    bridge.process.send_signal(signal.SIGTERM)
    assert bridge.wait(10) == 0
    assert socket_path.read_text() == "another bridge's"
    os.unlink(socket_path)


# The agent's loop: for as long as the flag file exists it moves .bridges
# aside, puts a link to the human's look-alike tree in its place, and moves
# the real one back.
SWAPPER = r"""
import os, sys, time
flag, coding, trap = sys.argv[1:4]
bridges = os.path.join(coding, ".bridges")
aside = os.path.join(coding, ".bridges-aside")
i = 0
while os.path.exists(flag):
    i += 1
    try:
        os.rename(bridges, aside)
        os.symlink(trap, bridges)
        time.sleep(0.0002)
        os.unlink(bridges)
        os.rename(aside, bridges)
        time.sleep(0.0002)
    except OSError:
        pass
print(i)
"""


def modes_and_groups(top):
    return {path: (stat.S_IMODE(os.lstat(path).st_mode), os.lstat(path).st_gid)
            for path in [top, *top.rglob("*")]}


def test_the_agent_swapping_bridges_while_the_bridge_starts(binaries, users, agent_roots,
                                                            human_tmp, bridge_dir):
    # A tree of the human's shaped like .bridges, with a file where the socket
    # would be: where the agent's link leads.
    trap = human_tmp / "trap"
    victim_dir = trap / str(users.human.uid)
    os.makedirs(victim_dir)
    victim = victim_dir / "bridge-4242.sock"
    victim.write_text("the human's\n")
    for path in (trap, victim_dir, victim):
        os.chown(path, users.human.uid, users.human.gid)
    os.chmod(victim, 0o600)
    before = modes_and_groups(trap)
    bridge_before = (stat.S_IMODE(os.lstat(bridge_dir).st_mode), os.lstat(bridge_dir).st_gid)

    flag = agent_roots.coding / ".swapping"
    flag.write_text("")
    swapper = subprocess.Popen(
        ["/usr/bin/python3", "-c", SWAPPER, flag, agent_roots.coding, trap],
        user=users.agent.uid, group=users.agent.gid, cwd="/", stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    listened = 0
    try:
        for _ in range(100):
            bridge = Bridge(binaries.quarro_bridge, users.human, bridge_dir / "bridge-4242.sock",
                            users.agent.uid, users.agent.gid, agent_roots.coding,
                            human_tmp / "bridge.log")
            deadline = time.monotonic() + 5
            while (bridge.process.poll() is None and time.monotonic() < deadline
                   and "listening on" not in bridge.log()):
                time.sleep(0.01)
            listened += "listening on" in bridge.log()
            bridge.stop()
    finally:
        flag.unlink()
        out, err = swapper.communicate(timeout=30)
        aside = agent_roots.coding / ".bridges-aside"
        if aside.exists():
            top = agent_roots.coding / ".bridges"
            if top.is_symlink():
                top.unlink()
            os.rename(aside, top)
    assert swapper.returncode == 0 and int(out) > 0, err
    assert listened > 0, bridge.log()
    assert modes_and_groups(trap) == before, "a file of the human's was changed"
    assert victim.read_text() == "the human's\n"
    assert (stat.S_IMODE(os.lstat(bridge_dir).st_mode), os.lstat(bridge_dir).st_gid) == \
        bridge_before


# The system calls that change a file by its name. None of them may name a
# path through the coding root, which the agent can rename and replace at any
# moment: the bridge acts on its directory through the descriptor it checked.
CHANGING = {"chmod", "fchmodat", "chown", "lchown", "fchownat", "unlink", "unlinkat", "rename",
            "renameat", "renameat2", "mkdir", "mkdirat", "symlink", "symlinkat", "link", "linkat",
            "mknod", "mknodat", "truncate", "creat", "bind"}
CREATING = {"open", "openat", "openat2"}


def changes_by_path_through(trace_text, coding_root):
    """The traced calls that change a file named by a path through
    `coding_root` (absolute, or relative to the working directory "/")."""
    found = []
    relative = coding_root.lstrip("/")
    for line in trace_text.splitlines():
        match = re.match(r"(?:\d+\s+)?(\w+)\((.*)", line)
        if not match:
            continue
        name, args = match.groups()
        if name in CREATING and not re.search(r"O_(CREAT|WRONLY|RDWR|TRUNC)", args):
            continue
        if name not in CHANGING | CREATING:
            continue
        for path in re.findall(r'"((?:[^"\\]|\\.)*)"', args):
            if path.startswith(coding_root) or (
                    "AT_FDCWD" in args and path.startswith(relative)):
                found.append(line)
    return found


def test_the_bridge_changes_nothing_by_a_path_through_the_coding_root(
        binaries, users, agent_roots, human_tmp, bridge_dir):
    # The race of the agent exchanging .bridges (or the coding root) for a link
    # between the bridge's bind() and its chmod/chown of the socket by path is
    # too narrow to win reliably in a test; what closes it is that no such call
    # exists. The whole life of a bridge under strace: start, a stale socket
    # replaced, listen, a call, the stop when its parent ends.
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is not installed (scripts/prepare-machine.sh installs it)")
    trace = human_tmp / "bridge.trace"
    socket_path = bridge_dir / "bridge-4343.sock"
    socket_path.write_text("stale")
    parent = subprocess.Popen(["sleep", "120"])
    wrapper = [strace, "-f", "-qq", "-s", "4096", "-o", os.fspath(trace),
               "-e", "trace=" + ",".join(sorted(CHANGING | CREATING))]
    try:
        bridge = Bridge(binaries.quarro_bridge, users.human, socket_path, users.agent.uid,
                        users.agent.gid, agent_roots.coding, human_tmp / "bridge.log",
                        parent_pid=parent.pid, wrapper=wrapper,
                        # LeakSanitizer of a sanitizer build cannot run under ptrace.
                        env={"ASAN_OPTIONS": "detect_leaks=0"})
        bridge.wait_listening()
        assert call(users.agent, socket_path, PING) == PONG
    finally:
        parent.kill()
        parent.wait()
    assert bridge.process.wait(timeout=30) == 0, bridge.log()
    assert not socket_path.exists()
    text = trace.read_text()
    assert re.search(r"bind\(.*/proc/self/fd/\d+/bridge-4343\.sock", text), text[-3000:]
    assert changes_by_path_through(text, os.fspath(agent_roots.coding)) == []
    # The check itself sees a call by path when there is one.
    assert changes_by_path_through(
        f'1 chmod("{agent_roots.coding}/.bridges/1/bridge-1.sock", 0660) = 0\n'
        f'2 fchownat(AT_FDCWD, "{str(agent_roots.coding)[1:]}/x", 1, 2, 0) = 0\n'
        '3 fchownat(5, "bridge-1.sock", 1, 2, AT_SYMLINK_NOFOLLOW) = 0\n',
        os.fspath(agent_roots.coding)) != []
