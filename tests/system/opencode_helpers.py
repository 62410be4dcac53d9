"""The real OpenCode (npm opencode-ai, pinned by packaging/opencode and installed
by scripts/prepare-machine.sh as /usr/local/bin/opencode) for the system tests:
its agent server started as opencode-agent through the project's own serve
script, and `quarro` run as the human under a pseudo-terminal, where the chat's
TUI comes up.

OpenCode is kept off the network: OPENCODE_DISABLE_MODELS_FETCH and
OPENCODE_DISABLE_AUTOUPDATE, and the only model it may use is the scripted one
on 127.0.0.1 (its provider package, @ai-sdk/openai-compatible, is built into
the opencode binary, so nothing is installed at run time)."""

import base64
import json
import os
import pathlib
import pty
import re
import select
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from harness import processes

SOURCE_DIR = pathlib.Path(os.environ.get("QUARRO_SOURCE_DIR") or pathlib.Path(__file__).parents[2])
SERVE_SCRIPT = SOURCE_DIR / "examples" / "opencode" / "opencode-agent-serve"
# QUARRO_TEST_OPENCODE_BIN: a directory holding another `opencode` to try
# (another version), put first on every PATH of these tests.
_OTHER_BIN = os.environ.get("QUARRO_TEST_OPENCODE_BIN")
OPENCODE = os.path.join(_OTHER_BIN, "opencode") if _OTHER_BIN else "/usr/local/bin/opencode"
SYSTEM_PATH = ((_OTHER_BIN + ":") if _OTHER_BIN else "") + \
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# OpenCode's switches that keep it from fetching anything at run time.
OFFLINE = {"OPENCODE_DISABLE_MODELS_FETCH": "1", "OPENCODE_DISABLE_AUTOUPDATE": "1",
           "OPENCODE_DISABLE_LSP_DOWNLOAD": "1", "OPENCODE_DISABLE_DEFAULT_PLUGINS": "1"}
# The first answer of a fresh server takes long on a busy two-core machine.
START_LIMIT = 420  # seconds


def require_opencode():
    if not os.access(OPENCODE, os.X_OK):
        pytest.skip(f"{OPENCODE} is missing: run scripts/prepare-machine.sh")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def get(url, password=None, timeout=10):
    """(status, body) of GET url, with basic authentication when a password is given."""
    request = urllib.request.Request(url)
    if password is not None:
        token = base64.b64encode(f"opencode:{password}".encode()).decode()
        request.add_header("Authorization", "Basic " + token)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


class AgentServer:
    """`opencode serve` as opencode-agent, started through the serve script
    (which draws the password and writes the sidecar) or, with
    `password=False`, directly and without a password."""

    def __init__(self, run_dir, coding_root, config=None, password=True):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.run_dir = pathlib.Path(run_dir)
        home = "/var/lib/opencode-agent"
        if config is not None:
            config_dir = pathlib.Path(home) / ".config" / "opencode"
            subprocess.run(["sudo", "-n", "-u", "opencode-agent", "--", "mkdir", "-p",
                            os.fspath(config_dir)], check=True, cwd="/")
            subprocess.run(["sudo", "-n", "-u", "opencode-agent", "--", "tee",
                            os.fspath(config_dir / "opencode.json")],
                           input=json.dumps(config).encode(), stdout=subprocess.DEVNULL,
                           check=True, cwd="/")
        environment = [f"{processes.MARKER}={os.environ[processes.MARKER]}",
                       f"PATH={SYSTEM_PATH}", f"OPENCODE_BIN={OPENCODE}",
                       f"OPENCODE_AGENT_PORT={self.port}",
                       f"OPENCODE_AGENT_RUN_DIR={self.run_dir}",
                       f"OPENCODE_AGENT_CODING_ROOT={coding_root}",
                       *(f"{k}={v}" for k, v in OFFLINE.items())]
        if password:
            command = [os.fspath(SERVE_SCRIPT)]
        else:
            command = [OPENCODE, "serve", "--hostname", "127.0.0.1", "--port", str(self.port)]
        self.log = open(self.run_dir.parent / f"opencode-serve-{self.port}.log", "wb")
        self.process = subprocess.Popen(
            ["sudo", "-n", "-u", "opencode-agent", "-H", "--", "env", *environment, *command],
            cwd="/", stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.password = None
        try:
            self.wait_until_answering(password)
        except BaseException:
            self.stop()
            raise

    def wait_until_answering(self, with_password):
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"opencode serve ended: {self.output()}")
            if with_password and self.password is None:
                try:
                    self.password = json.loads((self.run_dir / "server.json").read_text())[
                        "password"]
                except (OSError, ValueError):
                    time.sleep(0.2)
                    continue
            try:
                status, _ = get(self.url + "/global/health", self.password or "")
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.5)
        raise AssertionError(f"opencode serve did not answer within {START_LIMIT} s: "
                             f"{self.output()}")

    def output(self):
        return pathlib.Path(self.log.name).read_text(errors="replace")[-4000:]

    def stop(self):
        processes.end_group(self.process)
        self.log.close()
        pathlib.Path(self.log.name).unlink(missing_ok=True)


ANSI = re.compile(rb"\x1b\[[0-9;?<>=]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[()][0-9A-Za-z]"
                  rb"|\x1b[=>78]")


def screen_text(raw):
    """What a terminal shows, roughly: escape sequences removed."""
    return ANSI.sub(b"", raw).decode(errors="replace")


class TerminalRun:
    """`quarro` (with `args`) as the human in `cwd`, with the agent's group as a
    supplementary group, on a pseudo-terminal of its own (80x24... wide)."""

    def __init__(self, user, agent_gid, argv, cwd, env):
        pid, fd = pty.fork()
        if pid == 0:  # the child: becomes the human, then quarro
            try:
                os.chdir(cwd)
                os.setgroups([agent_gid])
                os.setgid(user.gid)
                os.setuid(user.uid)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        import fcntl
        import struct
        import termios
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 160, 0, 0))
        self.raw = b""
        self.status = None

    def read_until(self, predicate, limit):
        """Reads the terminal until predicate(screen text) holds or the program
        ends; True when it held."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if predicate(screen_text(self.raw)):
                return True
            ready, _, _ = select.select([self.fd], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.reap()
                    return predicate(screen_text(self.raw))
                self.raw += chunk
        return predicate(screen_text(self.raw))

    def reap(self):
        if self.status is None:
            _, status = os.waitpid(self.pid, 0)
            self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def end(self):
        if self.status is None:
            try:
                os.killpg(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                done, status = os.waitpid(self.pid, os.WNOHANG)
                if done:
                    self.status = os.waitstatus_to_exitcode(status)
                    break
                time.sleep(0.1)
            else:
                os.killpg(self.pid, signal.SIGKILL)
                self.reap()
        os.close(self.fd)
        return self.status


def human_environment(user, home):
    """The human's environment for quarro and the chat: the real programs on
    PATH, a home of the test's own for OpenCode's state."""
    return {"PATH": SYSTEM_PATH, "HOME": os.fspath(home), "USER": user.name,
            "LOGNAME": user.name, "TERM": "xterm-256color", "LANG": "C.UTF-8",
            processes.MARKER: os.environ[processes.MARKER], **OFFLINE}
