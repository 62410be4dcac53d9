"""Helpers of the capability bridge's system tests: the bridge started as the
human, clients connecting as a given account, a real repository pushed to the
loopback github.com, and the demo's small GitHub API, which the real gh
reaches through its http_unix_socket setting."""

import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

import pytest

import harness
from harness import files, names, processes
from harness.github_api import GithubApi

PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"
OWNER = "octo"
TOKEN = "gho_loopbacktoken"

# One connection: the request bytes from standard input, the half-close, then
# everything the bridge answers until it closes. A reset after the answer (the
# bridge closed with bytes of ours unread) ends the answer like a close.
_CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(float(sys.argv[2]))
s.connect(sys.argv[1])
data = sys.stdin.buffer.read()
try:
    if data:
        s.sendall(data)
    s.shutdown(socket.SHUT_WR)
except (BrokenPipeError, ConnectionResetError):
    pass
out = b""
while True:
    try:
        chunk = s.recv(65536)
    except ConnectionResetError:
        break
    if not chunk:
        break
    out += chunk
sys.stdout.buffer.write(out)
"""


def environment(user, extra=None):
    """A login-like environment of `user`, with the test run's marker."""
    env = {"HOME": user.home, "USER": user.name, "LOGNAME": user.name, "PATH": PATH,
           "LANG": "C.UTF-8"}
    if processes.MARKER in os.environ:
        env[processes.MARKER] = os.environ[processes.MARKER]
    env.update(extra or {})
    return env


def run_as_user(user, argv, *, input=None, env=None, cwd=None, timeout=120, check=True,
                text=True, groups=()):
    """Runs argv directly as `user` (uid, primary gid, the supplementary `groups`)."""
    result = subprocess.run([os.fspath(a) for a in argv], input=input, cwd=cwd or "/",
                            env=environment(user, env), user=user.uid, group=user.gid,
                            extra_groups=list(groups), capture_output=True, timeout=timeout,
                            text=text)
    if check and result.returncode != 0:
        raise AssertionError(f"{argv!r} as {user.name} exited {result.returncode}\n"
                             f"stdout: {result.stdout}\nstderr: {result.stderr}")
    return result


def exchange(user, socket_path, data, timeout=60):
    """Sends `data` (bytes) on one connection as `user`; the bytes answered."""
    result = run_as_user(user, [sys.executable, "-c", _CLIENT, socket_path, str(timeout)],
                         input=data, timeout=timeout + 30, text=False)
    return result.stdout


def call(user, socket_path, request, timeout=600):
    """One JSON-RPC request as `user`; the decoded response (None when the bridge
    closed without answering)."""
    line = json.dumps(request).encode() + b"\n"
    answer = exchange(user, socket_path, line, timeout)
    if not answer:
        return None
    assert answer.endswith(b"\n") and answer.count(b"\n") == 1, answer
    return json.loads(answer)


def open_pr_request(repo, branch="feat/x", title="Add x", body="Adds x.\n", request_id=1):
    return {"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
            "params": {"name": "open_pr",
                       "arguments": {"repo": os.fspath(repo), "branch": branch, "title": title,
                                     "body": body}}}


def tool_text(response):
    """(isError, text) of a tools/call result."""
    result = response["result"]
    assert result["content"][0]["type"] == "text"
    return result["isError"], result["content"][0]["text"]


class Bridge:
    """quarro-bridge started as the human, its standard output and error in a
    log file, the way quarro starts it.

    The human is a member of the agent's group (the group of the server sidecar,
    which the human must be able to read): that membership is what lets the
    bridge reach its directory below <coding root>/.bridges (root, agent group,
    0750). The test accounts do not carry it in /etc/group, so the bridge gets
    it as a supplementary group (`groups`)."""

    def __init__(self, binary, human, socket_path, allow_uid, allow_gid, coding_root,
                 log_path, parent_pid=None, env=None, extra_args=(), groups=None, wrapper=()):
        self.socket_path = os.fspath(socket_path)
        self.log_path = pathlib.Path(log_path)
        argv = [*wrapper, os.fspath(binary), "--socket", self.socket_path, "--allow-uid", str(allow_uid),
                "--allow-gid", str(allow_gid), "--projects-root", os.fspath(coding_root)]
        if parent_pid is not None:
            argv += ["--parent-pid", str(parent_pid)]
        argv += list(extra_args)
        # The bridge's own repositories go to a state directory of the test's.
        env = dict(env or {})
        if "XDG_STATE_HOME" not in env:
            self.state_dir = self.log_path.parent / f"state-{os.path.basename(self.socket_path)}"
            self.state_dir.mkdir(mode=0o700, exist_ok=True)
            os.chown(self.state_dir, human.uid, human.gid)
            env["XDG_STATE_HOME"] = os.fspath(self.state_dir)
        else:
            self.state_dir = pathlib.Path(env["XDG_STATE_HOME"])
        with open(self.log_path, "ab") as log:
            os.chown(self.log_path, human.uid, human.gid)
            self.process = subprocess.Popen(
                argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd="/",
                env=environment(human, env), user=human.uid, group=human.gid,
                extra_groups=[allow_gid] if groups is None else list(groups))

    @property
    def pid(self):
        return self.process.pid

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_listening(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if "listening on " in self.log() and os.path.exists(self.socket_path):
                return
            if self.process.poll() is not None:
                raise AssertionError(f"the bridge exited {self.process.returncode}: {self.log()}")
            time.sleep(0.02)
        raise AssertionError(f"the bridge did not start listening: {self.log()}")

    def wait_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while text not in self.log():
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} not in the bridge log: {self.log()}")
            time.sleep(0.02)

    def wait(self, timeout=10):
        return self.process.wait(timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))


def make_bridge_dirs(coding_root, human, agent):
    """<coding root>/.bridges (root, agent gid, 0750) and the human's bridge
    directory (the human, agent gid, 0750), as quarro prepares them."""
    top = pathlib.Path(coding_root) / names.BRIDGES
    if not top.exists():
        os.mkdir(top)
    os.chown(top, 0, agent.gid)
    os.chmod(top, 0o750)
    mine = top / str(human.uid)
    if not mine.exists():
        os.mkdir(mine)
    os.chown(mine, human.uid, agent.gid)
    os.chmod(mine, 0o750)
    return mine


def write_origin_record(bridge_dir, export_name, source, remote, human):
    origins = pathlib.Path(bridge_dir) / "origins"
    if not origins.exists():
        os.mkdir(origins, 0o700)
        os.chown(origins, human.uid, human.gid)
    record = origins / export_name
    record.write_text(json.dumps({"source": os.fspath(source), "remote": remote},
                                 separators=(",", ":")) + "\n")
    os.chown(record, human.uid, human.gid)
    os.chmod(record, 0o600)
    return record


# ---------------------------------------------------------------------------
# git as the human, and the bare repositories of the loopback github.com

def git(user, repo, *args, env=None, check=True):
    return run_as_user(user, ["git", "-C", os.fspath(repo), "-c", "user.name=Test Human",
                              "-c", "user.email=human@example.org", *args],
                       env=env, check=check)


def commit(user, repo, name, content):
    path = pathlib.Path(repo) / name
    path.write_text(content)
    os.chown(path, user.uid, user.gid)
    git(user, repo, "add", name)
    git(user, repo, "commit", "-q", "-m", f"change {name}")
    return git(user, repo, "rev-parse", "HEAD").stdout.strip()


def make_repository(user, path, remote):
    """A repository at `path` (which exists, owned by the human) with main pushed
    to `remote` and origin/HEAD set, and a branch feat/x one commit ahead.
    Returns (main commit, feat/x commit)."""
    git(user, path, "init", "-q", "-b", "main")
    main = commit(user, path, "README", "hello\n")
    git(user, path, "remote", "add", "origin", remote)
    git(user, path, "push", "-q", "origin", "main")
    git(user, path, "fetch", "-q", "origin")
    git(user, path, "remote", "set-head", "origin", "main")
    git(user, path, "checkout", "-q", "-b", "feat/x")
    feature = commit(user, path, "x.txt", "x\n")
    return main, feature


def bare_refs(bare):
    """{refname: commit} of a bare repository of the loopback server."""
    result = harness.run(["git", "-c", "safe.directory=*", "--git-dir", os.fspath(bare),
                          "for-each-ref", "--format=%(refname) %(objectname)"], check=True)
    return dict(line.split(" ", 1) for line in result.stdout.splitlines())


# ---------------------------------------------------------------------------
# The demo's GitHub API, set up for the tests, for the real gh

class GhApi(GithubApi):
    """The demo's GitHub API on `directory`/api.sock, for OWNER with the
    test's token; `state` keeps what it was asked and what it created."""

    def __init__(self, directory):
        super().__init__(os.path.join(directory, "api.sock"), OWNER, token=TOKEN,
                         owner_name="Octo")

    @property
    def state(self):
        return self


def write_gh_config(directory, user, logged_in=True, api_socket=None):
    """A gh configuration directory of `user`: the API socket and, when logged
    in, a token for github.com."""
    directory = pathlib.Path(directory)
    if not directory.exists():
        files.make_dir(directory, user, 0o700)
    config = directory / "config.yml"
    config.write_text(f"http_unix_socket: {api_socket}\n" if api_socket else "")
    hosts = directory / "hosts.yml"
    hosts.write_text(f"github.com:\n    user: octo\n    oauth_token: {TOKEN}\n"
                     "    git_protocol: ssh\n" if logged_in else "")
    for path in (config, hosts):
        os.chown(path, user.uid, user.gid)
        os.chmod(path, 0o600)
    return directory
