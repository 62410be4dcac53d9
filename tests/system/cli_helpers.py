"""Stand-ins and drivers for the system tests of the host command `quarro`.

Real parts: sudo, the test accounts, `mount`/`umount` (idmapped bind mounts),
/proc, curl. Stand-ins, for answers and records the real ones cannot give:
the agent server (a small HTTP server on 127.0.0.1 that checks basic
authentication and answers the probe's route with any status a test asks for)
and the OpenCode CLI (an `opencode` script on PATH that answers --help like
opencode-ai 1.19.5 and records how it was started). The real OpenCode server and
CLI are in test_opencode_chat.py.
"""

import json
import os
import pathlib
import shutil
import tempfile

import pytest

import harness
from agent_server import AgentServer as ServerStandIn

AGENT_RUN = "/run/opencode-agent"
SIDECAR = AGENT_RUN + "/server.json"
# The last line of a failure that comes from how the machine is set up (the
# sidecar, the agent server, a refused root step).
DOCTOR = "quarro: run `quarro doctor` to check every precondition\n"
# The probe's two refusals.
NOT_RESPONDING = ("quarro: agent server is not responding \u2014 start it with: sudo systemctl "
                  "start opencode-agent\n" + DOCTOR)
NO_PASSWORD = ("quarro: the agent server answers without a password, so every local user could "
               "drive it; not handing it the project \u2014 start it with OPENCODE_SERVER_PASSWORD "
               "set, as the opencode-agent-serve script of the service does: sudo systemctl "
               "restart opencode-agent\n" + DOCTOR)
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# What `opencode --help` of opencode-ai 1.19.5 says about attaching (abridged;
# it writes its help on standard error).
ATTACH_HELP = """Commands:
  opencode [project]           start opencode tui                 [default]
  opencode attach <url>        attach to a running opencode server
  opencode serve               starts a headless opencode server
"""

# Put first into every `opencode` stand-in: it answers --help, unrecorded, the
# way opencode-ai 1.19.5 does, so that quarro picks the `attach` form.
_HELP_ANSWER = """import sys as _sys
if _sys.argv[1:] == ["--help"]:
    _sys.stderr.write(@HELP@)
    _sys.exit(0)
"""

# Records how it was started, as one JSON object per line, into $RECORDS/<name>.
_RECORDER = r'''#!/usr/bin/python3
import json, os, sys
record = {
    "argv": sys.argv[1:],
    "pid": os.getpid(),
    "uid": os.getuid(),
    "cwd": os.getcwd(),
    "password": os.environ.get("OPENCODE_SERVER_PASSWORD"),
    "username": os.environ.get("OPENCODE_SERVER_USERNAME"),
    "home": os.environ.get("HOME"),
    "marker": os.environ.get("QUARRO_CLI_TEST_VARIABLE"),
}
with open(os.path.join(@RECORDS@, @NAME@), "a") as out:
    out.write(json.dumps(record) + "\n")
sys.exit(int(os.environ.get("QUARRO_STAND_IN_STATUS", "0")))
'''

# Logs its arguments, then becomes the real sudo.
_SUDO_LOGGER = r'''#!/usr/bin/python3
import json, os, sys
with open(os.path.join(@RECORDS@, "sudo"), "a") as out:
    out.write(json.dumps(sys.argv[1:]) + "\n")
os.execv("/usr/bin/sudo", ["sudo"] + sys.argv[1:])
'''

# Writes its pid, then becomes the program: the pid quarro runs with.
_PID_WRAPPER = "import os, sys; open(sys.argv[1], 'w').write(str(os.getpid())); " \
               "os.execv(sys.argv[2], sys.argv[2:])"


class StandIns:
    """A directory of stand-in programs put first on PATH, and the records they
    leave (readable and writable by every test account)."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.bin = self.root / "bin"
        self.records = self.root / "records"
        self.bin.mkdir()
        self.records.mkdir()
        os.chmod(self.root, 0o755)
        os.chmod(self.bin, 0o755)
        os.chmod(self.records, 0o1777)
        self.add_recorder("opencode")
        self.add_script("sudo", _SUDO_LOGGER.replace("@RECORDS@", repr(str(self.records))))

    def add_script(self, name, text, mode=0o755, directory=None, help_text=ATTACH_HELP):
        shebang = "#!/usr/bin/python3\n"
        if name == "opencode" and help_text is not None and text.startswith(shebang):
            text = (shebang + _HELP_ANSWER.replace("@HELP@", repr(help_text))
                    + text[len(shebang):])
        path = pathlib.Path(directory or self.bin) / name
        path.write_text(text)
        os.chmod(path, mode)
        return path

    def add_recorder(self, name, directory=None, help_text=ATTACH_HELP):
        text = _RECORDER.replace("@RECORDS@", repr(str(self.records))).replace("@NAME@", repr(name))
        return self.add_script(name, text, directory=directory, help_text=help_text)

    def add_link(self, name, target):
        os.symlink(target, self.bin / name)

    @property
    def path(self):
        return f"{self.bin}:{SYSTEM_PATH}"

    def runs(self, name):
        """The records of stand-in `name`, oldest first."""
        path = self.records / name
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

    def sudo_commands(self):
        """The argument vectors quarro gave sudo, oldest first."""
        path = self.records / "sudo"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

    def clear(self):
        for entry in self.records.iterdir():
            entry.unlink()


@pytest.fixture
def stand_ins():
    root = tempfile.mkdtemp(prefix="quarro-stand-ins-")
    try:
        yield StandIns(root)
    finally:
        shutil.rmtree(root)


class AgentServer(ServerStandIn):
    """The tests' agent server stand-in, which while it answers also looks
    through every process's command line for the password, so a test can tell
    whether it was visible to other users."""

    def __init__(self, password):
        self.password_seen_in = []
        super().__init__(password)

    def observe(self, request):
        self.password_seen_in.extend(_processes_showing(self.password))

    def stop(self):
        self.close()


def _processes_showing(secret):
    found = []
    needle = secret.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if needle in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


@pytest.fixture
def agent_server():
    server = AgentServer("pw-" + os.urandom(6).hex() + ' "q\\uote"')
    try:
        yield server
    finally:
        server.stop()


def write_sidecar(content, gid, mode=0o644):
    """Writes the server sidecar (text, or an object turned into JSON) owned by
    root with group `gid`."""
    if not isinstance(content, (str, bytes)):
        content = json.dumps(content)
    if isinstance(content, str):
        content = content.encode()
    with open(SIDECAR, "wb") as f:
        f.write(content)
    os.chown(SIDECAR, 0, gid)
    os.chmod(SIDECAR, mode)


@pytest.fixture
def sidecar(users, agent_roots, agent_server):
    """A sidecar pointing at the agent server stand-in, the coding root of
    agent_roots, group = the agent's group; its content as a dict."""
    content = {"url": agent_server.url, "password": agent_server.password,
               "projects_root": str(agent_roots.coding), "pid": 4242}
    write_sidecar(content, users.agent.gid)
    return content


class QuarroRunner:
    """Runs the built `quarro` as the test human, with the stand-ins first on
    PATH; each run writes quarro's own pid to pid_file first."""

    def __init__(self, binary, user, stand_ins):
        self.binary = binary
        self.user = user
        self.stand_ins = stand_ins
        self.pid_file = stand_ins.records / "quarro.pid"

    def __call__(self, *args, cwd, env=None, path=None, input=None, timeout=120):
        environment = {"PATH": path or self.stand_ins.path}
        environment.update(env or {})
        argv = ["/usr/bin/python3", "-c", _PID_WRAPPER, self.pid_file, self.binary, *args]
        return harness.run_as(self.user, argv, cwd=cwd, env=environment, input=input,
                              timeout=timeout)

    def last_pid(self):
        return int(self.pid_file.read_text())


@pytest.fixture
def quarro(binaries, users, stand_ins):
    return QuarroRunner(binaries.quarro, users.human, stand_ins)


def mount_points_below(path):
    return [e.mount_point for e in harness.mounts_below(path, include_self=False)]
