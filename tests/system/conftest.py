"""Fixtures of quarro's system tests.

The pytest process enters a private mount namespace of its own when this file
is loaded, so nothing a test mounts can outlive the run; the agent's fixed
paths are then the test's own tmpfs mounts. Every test is checked afterwards
for mounts and processes it left behind. Tests skip (with the reason) when not
run as root or when scripts/prepare-machine.sh has not prepared the machine.
"""

import os
import pathlib
import secrets
import shutil
import sys
import tempfile
from dataclasses import dataclass

sys.dont_write_bytecode = True  # keep the source tree clean

import pytest

import harness
from harness import files, mounts, names, processes

AGENT_HOME = names.AGENT_HOME
AGENT_RUN = "/run/opencode-agent"
CODING_ROOT = names.CODING_ROOT

# Where each program lands in a build directory.
PROGRAMS = {
    "quarro": "cli/quarro",
    "quarro-bridge": "bridge/quarro-bridge",
    "quarro-mcp": "mcp/quarro-mcp",
    "quarro-vm": "vm/quarro-vm",
    "list-exports": "tests/tools/list-exports",
    "idmapped-bind": "tests/tools/idmapped-bind",
}

os.environ.setdefault(processes.MARKER, secrets.token_hex(8))
_namespace_error = None
if os.geteuid() == 0:
    try:
        harness.enter_private_mount_namespace()
    except OSError as error:
        _namespace_error = str(error)


def unavailable_reason():
    return harness.unprepared_reason() or _namespace_error


def require_machine():
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)


@pytest.fixture(autouse=True)
def machine_left_clean():
    """Fails a test that leaves a mount (anywhere in this namespace) or a process
    behind, after undoing what it left. Processes are recognised by the marker in
    their environment; with QUARRO_TEST_EXCLUSIVE=1 (nobody else's tests run on
    the machine) every new process of the test accounts counts as well."""
    if unavailable_reason():
        yield
        return
    users = harness.test_users()
    uids = set()
    if os.environ.get("QUARRO_TEST_EXCLUSIVE") == "1":
        uids = {users.human.uid, users.agent.uid, users.other.uid}
    token = os.environ[processes.MARKER]
    processes_before = set(processes.test_processes(uids, token))
    mounts_before = {e.mount_id for e in mounts.read_mountinfo()}
    yield
    problems = []
    left = processes.leftover_processes(processes_before, uids, token)
    if left:
        problems.append("processes left running (killed): " +
                        "; ".join(f"{pid} {cmd}" for pid, cmd in sorted(left.items())))
    stray = [e for e in mounts.read_mountinfo() if e.mount_id not in mounts_before]
    for entry in sorted(stray, key=lambda e: e.mount_id, reverse=True):
        try:
            mounts.unmount_lazily(entry.mount_point)
        except OSError:
            pass
    if stray:
        problems.append("mounts left behind (detached): " +
                        ", ".join(e.mount_point for e in stray))
    if problems:
        pytest.fail("; ".join(problems))


@pytest.fixture(scope="session")
def users():
    """The test accounts: .human, .agent, .other, each with name, uid, gid, home."""
    require_machine()
    return harness.test_users()


@dataclass(frozen=True)
class AgentRoots:
    home: pathlib.Path    # /var/lib/opencode-agent, the agent's home
    run: pathlib.Path     # /run/opencode-agent, where the server sidecar lives
    coding: pathlib.Path  # the coding root below the home


@pytest.fixture
def agent_roots(users):
    """Fresh tmpfs mounts on the agent's home and run directory (owned by the
    agent, 0755) with an empty coding root (the agent's, 0750, as the agent
    server's start script keeps it; the human reaches it through the agent's
    group). Everything
    mounted below them is detached afterwards, and a directory that had to be
    created for the mount is removed again."""
    created, mounted = [], []
    try:
        for path in (AGENT_HOME, AGENT_RUN):
            if not os.path.isdir(path):
                os.mkdir(path, 0o755)
                created.append(path)
            mounts.mount_tmpfs(path, 0o755, users.agent.uid, users.agent.gid)
            mounted.append(path)
        files.make_dir(CODING_ROOT, users.agent, 0o750)
        yield AgentRoots(pathlib.Path(AGENT_HOME), pathlib.Path(AGENT_RUN),
                         pathlib.Path(CODING_ROOT))
    finally:
        for path in reversed(mounted):
            mounts.unmount_all_below(path)
        for path in reversed(created):
            os.rmdir(path)


def _fresh_human_directory(users, parent, mode):
    """A fresh directory of the human's in `parent` (None: the system's
    temporary directory) with `mode`; removed afterwards without reaching
    through any mount."""
    path = tempfile.mkdtemp(prefix="quarro-test-", dir=parent)
    os.chown(path, users.human.uid, users.human.gid)
    os.chmod(path, mode)
    try:
        yield pathlib.Path(path)
    finally:
        files.remove_tree(path)


@pytest.fixture
def human_tmp(users):
    """A fresh directory of the human's in their home, outside the coding root:
    0700, private as a Debian 12 home is, since quarro exports only what no
    other user can reach by its path."""
    yield from _fresh_human_directory(users, users.human.home, 0o700)


@pytest.fixture
def reachable_human_tmp(users):
    """A fresh directory of the human's (0755) in /tmp, which every user can
    reach by its path (quarro refuses to export below it)."""
    yield from _fresh_human_directory(users, None, 0o755)


@pytest.fixture
def human_dir(users, human_tmp):
    """A factory: human_dir(name) creates <human_tmp>/<name> owned by the human."""
    def make(name, mode=0o755):
        return pathlib.Path(files.make_dir(human_tmp / name, users.human, mode))
    return make


@pytest.fixture
def human_project(human_dir):
    """An empty project directory owned by the human, outside the coding root."""
    return human_dir("project")


@pytest.fixture
def sudo_idmap_mount(users, binaries):
    """mount(source, target, mkdir=True): exports `source` at `target` with the
    mount the host command makes (`sudo mkdir -p` as the human, then the
    idmapped bind mount of the human's ids as the agent's, nosuid and nodev,
    made by tests/tools/idmapped-bind with quarro's own mount code), so that
    the exports a test starts from do not depend on quarro's checks; asserts
    that the new top mount on `target` is idmapped and returns its MountEntry.
    Mounts still there afterwards are detached."""
    made = []

    def mount(source, target, mkdir=True):
        source, target = os.fspath(source), os.fspath(target)
        if mkdir:
            harness.run_as(users.human, ["sudo", "-n", "mkdir", "-p", target], check=True)
        option = harness.idmap_option(users.human.uid, users.human.gid,
                                      users.agent.uid, users.agent.gid)
        before = {e.mount_id for e in mounts.read_mountinfo()}
        result = harness.run([binaries.idmapped_bind, source, target, option])
        assert result.returncode == 0, f"the idmapped mount failed: {result.stderr}"
        new = [e for e in mounts.mounts_at(target) if e.mount_id not in before]
        assert new, f"nothing was mounted on {target}"
        made.append(new[-1].mount_id)
        assert new[-1].idmapped, f"the mount on {target} is not idmapped: {new[-1].options}"
        return new[-1]

    yield mount
    for mount_id in reversed(made):
        for _ in range(100):
            entry = next((e for e in mounts.read_mountinfo() if e.mount_id == mount_id), None)
            if entry is None:
                break
            top = mounts.mounts_at(entry.mount_point)[-1]
            mounts.unmount_lazily(top.mount_point)


@pytest.fixture(scope="session")
def run_as():
    """run_as(user, argv, input=None, env=None, cwd=None, timeout=120,
    check=False, text=True): runs argv as the user through sudo."""
    return harness.run_as


class Binaries:
    """The built programs, copied into a directory every test account can read
    (a build tree may lie below a home that only root can enter)."""

    def __init__(self, build_dir, directory):
        self.build_dir = build_dir
        self.directory = directory

    def path(self, name):
        """The copy of program `name`; skips the test when it was not built."""
        copy = self.directory / name
        if not copy.exists():
            pytest.skip(f"{name} is not built in {self.build_dir}")
        return copy

    @property
    def quarro(self):
        return self.path("quarro")

    @property
    def quarro_bridge(self):
        return self.path("quarro-bridge")

    @property
    def quarro_mcp(self):
        return self.path("quarro-mcp")

    @property
    def quarro_vm(self):
        return self.path("quarro-vm")

    @property
    def list_exports(self):
        return self.path("list-exports")

    @property
    def idmapped_bind(self):
        return self.path("idmapped-bind")


@pytest.fixture(scope="session")
def binaries():
    """Paths of the programs built in QUARRO_BUILD_DIR (set by ctest)."""
    build = os.environ.get("QUARRO_BUILD_DIR")
    if not build:
        pytest.skip("QUARRO_BUILD_DIR is not set (run the system tests through ctest)")
    directory = pathlib.Path(tempfile.mkdtemp(prefix="quarro-bin-"))
    try:
        os.chmod(directory, 0o755)
        for name, relative in PROGRAMS.items():
            built = pathlib.Path(build) / relative
            if built.is_file():
                shutil.copy2(built, directory / name)
                os.chmod(directory / name, 0o755)
        yield Binaries(pathlib.Path(build), directory)
    finally:
        shutil.rmtree(directory)


SOURCE_DIR = pathlib.Path(os.environ.get("QUARRO_SOURCE_DIR") or pathlib.Path(__file__).parents[2])
LOOPBACK_SCRIPT = SOURCE_DIR / "scripts" / "loopback-github.sh"
LOOPBACK_BASE = pathlib.Path("/srv/quarro-github")


class LoopbackGithub:
    """The loopback "github.com" of scripts/loopback-github.sh: the human's ssh
    sends github.com to a private sshd on 127.0.0.1, so remotes stay
    git@github.com:<owner>/<repo>.git."""

    base = LOOPBACK_BASE

    def create_repo(self, name, branch="main"):
        """A bare repository OWNER/REPO (default branch `branch`); its path."""
        result = harness.run(["bash", LOOPBACK_SCRIPT, "create-repo", name, branch], check=True)
        return pathlib.Path(result.stdout.strip())

    def delete_repo(self, name):
        harness.run(["bash", LOOPBACK_SCRIPT, "delete-repo", name], check=True)

    def remote(self, name):
        return f"git@github.com:{name}.git"


@pytest.fixture(scope="session")
def loopback_github(users):
    """Starts the loopback github.com server for the session (or uses the one
    already running) and stops it afterwards if it started it."""
    running = harness.run(["bash", LOOPBACK_SCRIPT, "status"]).returncode == 0
    if not running:
        harness.run(["bash", LOOPBACK_SCRIPT, "start"], check=True)
    pid = int((LOOPBACK_BASE / "sshd.pid").read_text().strip())
    processes.allow(pid)
    try:
        yield LoopbackGithub()
    finally:
        if not running:
            harness.run(["bash", LOOPBACK_SCRIPT, "stop"], check=True)
