"""The agent server's unit as shipped, in a booted systemd: a minimal Debian 12
root (scripts/debian-root.sh, cached) with quarro installed by `cmake --install`,
the accounts made as the README says, the unit and the start script installed
from the installed examples, and the real pinned OpenCode CLI (a standalone
program, copied in) as the server. The root boots under
`systemd-nspawn --boot`; commands go in through nsenter on the container's init.

"The host" below is the container's own system, outside the service: its
mount namespace is the one in which quarro's root steps mount and unmount
exports. The agent's processes are reached the way the agent reaches them: the
real OpenCode server runs a shell command through its API
(POST /session/<id>/shell, the agent's shell tool, no model involved), so the
command is a child of the server inside the service, with the service's mount
namespace, system call filter, capability bounding set and no-new-privileges.
(nsenter into the service's namespaces would carry none of the latter three,
and `systemd-run` would build a sandbox of its own rather than this unit's.)

The unit gets one drop-in of the test's own: the port (the container shares
the machine's network) and OpenCode's switches that keep it from fetching
anything. Every sandbox setting is the shipped unit's."""

import base64
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest

import harness
from conftest import AGENT_HOME, AGENT_RUN, CODING_ROOT
from harness.users import AGENT
from opencode_helpers import OFFLINE, OPENCODE, START_LIMIT, free_port, require_opencode
from unit_helpers import analyzer_exposure

SOURCE_DIR = pathlib.Path(os.environ.get("QUARRO_SOURCE_DIR") or pathlib.Path(__file__).parents[2])
# The cached root: a booting systemd, quarro's libraries, curl for its probe.
ROOT_PACKAGES = "systemd,systemd-sysv,dbus,libfmt9,libssl3,curl"
HOME = AGENT_HOME
CODING = CODING_ROOT
RUN_DIR = AGENT_RUN
HUMAN = "human"
EXAMPLES = "usr/share/doc/quarro/examples/opencode"
NSPAWN_STATE = pathlib.Path("/run/systemd/nspawn")


def require_booting_machine():
    if os.geteuid() != 0:
        pytest.skip("needs root")
    missing = [t for t in ("systemd-nspawn", "nsenter", "chroot") if shutil.which(t) is None]
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)} (scripts/prepare-machine.sh "
                    "installs them)")
    if not os.environ.get("QUARRO_BUILD_DIR"):
        pytest.skip("QUARRO_BUILD_DIR is not set (run the system tests through ctest)")
    require_opencode()


class Container:
    """A booted copy of the cached root."""

    def __init__(self, work):
        self.work = work
        self.root = work / "root"
        self.port = free_port()
        self.console = open(work / "console.log", "wb")
        self.nspawn = None
        self.init = None
        self.password = None

    # --- on the host side of the container ---------------------------------

    def run(self, *argv, user=None, check=True, timeout=120):
        """argv in the container, outside the service, as root or as `user`."""
        prefix = ["nsenter", "-t", str(self.init), "-a"]
        if user:
            prefix += ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", "--"]
        return harness.run([*prefix, *argv], check=check, timeout=timeout)

    def ids(self, name):
        uid, gid = self.run("id", "-u", name).stdout, self.run("id", "-g", name).stdout
        return int(uid), int(gid)

    # --- the agent's side: its shell tool inside the service -----------------

    def api(self, method, path, body=None, password=True):
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}{path}", method=method,
            data=None if body is None else json.dumps(body).encode())
        request.add_header("Content-Type", "application/json")
        if password:
            token = base64.b64encode(f"opencode:{self.password}".encode()).decode()
            request.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def agent_shell(self, command):
        """The output (standard output and error) of `command` run by the
        agent's shell tool, in the agent's home."""
        query = f"?directory={HOME}"
        status, body = self.api("POST", "/session" + query, {})
        assert status == 200, body
        session = json.loads(body)["id"]
        status, body = self.api("POST", f"/session/{session}/shell{query}", {
            "agent": "build", "command": command,
            "model": {"providerID": "none", "modelID": "none"}})
        assert status == 200, body
        [part] = [p for p in json.loads(body)["parts"] if p.get("type") == "tool"]
        assert part["state"]["status"] == "completed", part
        return part["state"]["output"]

    def agent_may(self, command):
        """(allowed, output) of `command` in the agent's shell."""
        output = self.agent_shell(f"{{ {command}; }} 2>&1 && echo :allowed || echo :refused")
        lines = output.rstrip("\n").split("\n")
        assert lines[-1] in (":allowed", ":refused"), output
        return lines[-1] == ":allowed", "\n".join(lines[:-1])

    def service_pid(self):
        pid = self.run("systemctl", "show", "-P", "MainPID", AGENT).stdout.strip()
        assert pid not in ("", "0"), f"{AGENT} is not running"
        return pid


def build_root(container):
    """The copy of the cached root with quarro, the accounts, the unit and
    OpenCode in it, as an administrator following the README sets them up."""
    made = harness.run([SOURCE_DIR / "scripts" / "debian-root.sh", "--include", ROOT_PACKAGES],
                       timeout=900)
    assert made.returncode == 0, made.stderr
    cached = made.stdout.strip().splitlines()[-1]
    root = container.root
    harness.run(["cp", "-a", cached, root], check=True, timeout=300)
    harness.run(["cmake", "--install", os.environ["QUARRO_BUILD_DIR"], "--prefix", "/usr"],
                env={"DESTDIR": os.fspath(root)}, check=True)
    examples = root / EXAMPLES
    (root / "usr/local/libexec").mkdir(exist_ok=True)
    shutil.copy(examples / "opencode-agent-serve", root / "usr/local/libexec/opencode-agent-serve")
    shutil.copy(examples / "opencode-agent.service", root / "etc/systemd/system/")
    shutil.copy(os.path.realpath(OPENCODE), root / "usr/local/bin/opencode")

    def inside(*argv):
        harness.run(["chroot", root, *argv], check=True)

    inside("useradd", "--system", "--user-group", "--home-dir", HOME, "--create-home",
           "--shell", "/usr/sbin/nologin", AGENT)
    inside("install", "-d", "-o", AGENT, "-g", AGENT, "-m", "0750", HOME, CODING)
    inside("useradd", "--create-home", "--shell", "/bin/bash", "--groups", AGENT, HUMAN)
    inside("chmod", "0700", f"/home/{HUMAN}")
    # A directory of the agent's outside its home: only the sandbox keeps it
    # from writing there.
    inside("install", "-d", "-o", AGENT, "-g", AGENT, "-m", "0755", "/srv/agent-owned")
    drop_in = root / "etc/systemd/system/opencode-agent.service.d"
    drop_in.mkdir(parents=True)
    (drop_in / "test.conf").write_text(
        "[Service]\n"
        f"Environment=OPENCODE_AGENT_PORT={container.port}\n"
        + "".join(f"Environment={k}={v}\n" for k, v in OFFLINE.items()))


def container_init(nspawn):
    """The pid (here) of the container's init: the child of systemd-nspawn
    that is pid 1 in its own pid namespace."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if nspawn.poll() is not None:
            raise AssertionError("systemd-nspawn ended while booting")
        children = pathlib.Path(f"/proc/{nspawn.pid}/task/{nspawn.pid}/children")
        for child in children.read_text().split():
            try:
                status = pathlib.Path(f"/proc/{child}/status").read_text().splitlines()
            except OSError:
                continue
            if any(line.startswith("NSpid:") and line.split()[-1] == "1" for line in status):
                return int(child)
        time.sleep(0.2)
    raise AssertionError("the container's init did not start")


def boot(container):
    container.nspawn = subprocess.Popen(
        ["systemd-nspawn", "-D", container.root, "-M", "quarro-agent-unit", "--boot",
         "--register=no", "--keep-unit", "--console=pipe"],
        stdin=subprocess.DEVNULL, stdout=container.console, stderr=subprocess.STDOUT)
    container.init = container_init(container.nspawn)
    deadline = time.monotonic() + 120
    state = ""
    while time.monotonic() < deadline:
        state = container.run("systemctl", "is-system-running", check=False).stdout.strip()
        if state in ("running", "degraded"):
            return
        time.sleep(0.5)
    raise AssertionError(f"the container did not finish booting: {state}")


def start_agent_server(container):
    container.run("systemctl", "start", AGENT)
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline:
        sidecar = container.run("cat", f"{RUN_DIR}/server.json", check=False)
        if sidecar.returncode == 0:
            container.password = json.loads(sidecar.stdout)["password"]
            try:
                if container.api("GET", "/global/health")[0] == 200:
                    return
            except OSError:
                pass
        time.sleep(0.5)
    journal = container.run("journalctl", "-u", AGENT, "--no-pager", check=False).stdout
    raise AssertionError(f"{AGENT} did not answer within {START_LIMIT} s:\n{journal[-3000:]}")


def power_off(container):
    if container.nspawn is None or container.nspawn.poll() is not None:
        return
    if container.init:
        container.run("systemctl", "poweroff", check=False)
    try:
        container.nspawn.wait(120)
    except subprocess.TimeoutExpired:
        container.nspawn.kill()
        container.nspawn.wait()


@pytest.fixture(scope="module")
def booted():
    require_booting_machine()
    nspawn_state_before = NSPAWN_STATE.exists()
    work = pathlib.Path(tempfile.mkdtemp(prefix="quarro-agent-unit-", dir="/var/tmp"))
    container = Container(work)
    try:
        build_root(container)
        boot(container)
        start_agent_server(container)
        yield container
    finally:
        try:
            power_off(container)
        finally:
            container.console.close()
            shutil.rmtree(work)
            # systemd-nspawn leaves its (empty) state directory behind.
            if not nspawn_state_before and NSPAWN_STATE.exists():
                for directory, _, names in os.walk(NSPAWN_STATE, topdown=False):
                    assert names == [], f"{directory} holds {names}"
                    os.rmdir(directory)


MCP_READ_EXPORTS = [
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}}',
    '{"jsonrpc":"2.0","method":"notifications/initialized"}',
    '{"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"quarro://exports"}}',
]


def agent_exports(container):
    """The live exports quarro-mcp shows the agent, run in the agent's shell."""
    lines = " ".join(f"'{line}'" for line in MCP_READ_EXPORTS)
    output = container.agent_shell(f"printf '%s\\n' {lines} | quarro-mcp")
    response = json.loads(output.splitlines()[1])
    return json.loads(response["result"]["contents"][0]["text"])["exports"]


def export_lines(mountinfo, target):
    return [line for line in mountinfo.splitlines() if line.split()[4] == target]


def test_an_export_mounted_after_the_server_started_reaches_the_agent_and_its_unmount_too(
        booted):
    c = booted
    target = f"{CODING}/project"
    source = f"/home/{HUMAN}/project"
    c.run("sh", "-c", f"mkdir {source} && echo 'from the human' > {source}/hello.txt",
          user=HUMAN)
    # The service has a mount namespace of its own, set up when it started.
    service = c.service_pid()
    assert c.run("readlink", f"/proc/{service}/ns/mnt").stdout != \
        c.run("readlink", "/proc/1/ns/mnt").stdout
    assert c.agent_may(f"test -e {target}/hello.txt")[0] is False

    human, agent = c.ids(HUMAN), c.ids(AGENT)
    c.run("quarro", "__mount-export", source, target, harness.idmap_option(*human, *agent))
    try:
        assert c.agent_shell(f"cat {target}/hello.txt") == "from the human\n"
        assert c.agent_may(f"echo 'from the agent' > {target}/agent.txt") == (True, "")
        # Stored as the human's, with the mode the human's tools would give it.
        status = (c.root / source.lstrip("/") / "agent.txt").stat()
        assert (status.st_uid, status.st_gid, oct(status.st_mode & 0o777)) == \
            (*human, "0o644")
        # How it got there: the service's copy of the mount is a slave of the
        # host's (every one of them: the export shows up on the coding root of
        # the service's read-write bind of the agent's home as well).
        inside = export_lines(c.agent_shell("cat /proc/self/mountinfo"), target)
        assert inside and all("master:" in line and "idmapped" in line for line in inside)
        # The agent's MCP server, which reads that mount table, lists it once.
        assert [e["path"] for e in agent_exports(c)] == [target]
    finally:
        c.run("quarro", "__unmount-export", target)

    assert export_lines(c.run("cat", "/proc/self/mountinfo").stdout, target) == []
    assert export_lines(c.agent_shell("cat /proc/self/mountinfo"), target) == []
    assert c.agent_may(f"test -e {target}/hello.txt")[0] is False


# (what the agent tries, the command, allowed, a text its refusal shows)
CONFINEMENT = [
    ("set the set-uid bit on a file of its own", "touch ~/own && chmod u+s ~/own",
     False, "Operation not permitted"),
    ("set the set-gid bit on a directory of its own", "mkdir -p ~/dir && chmod g+s ~/dir",
     False, "Operation not permitted"),
    ("list the humans' homes", "ls /home", False, "Permission denied"),
    ("write a directory of its own outside its home", "touch /srv/agent-owned/file",
     False, "Read-only file system"),
    ("see another user's process", "ls /proc/1/", False, "No such file or directory"),
    ("make a namespace of its own", "unshare --user true", False, "Operation not permitted"),
    ("write its home", "touch ~/file && rm ~/file", True, ""),
    ("write the coding root", f"mkdir {CODING}/scratch && rmdir {CODING}/scratch", True, ""),
    ("write its run directory", f"touch {RUN_DIR}/file && rm {RUN_DIR}/file", True, ""),
]


@pytest.mark.parametrize("attempt,command,allowed,shown", CONFINEMENT,
                         ids=[c[0] for c in CONFINEMENT])
def test_the_sandbox_holds_for_the_agents_processes(booted, attempt, command, allowed, shown):
    got, output = booted.agent_may(command)
    assert (attempt, got) == (attempt, allowed), output
    assert shown in output


def test_the_agent_has_a_tmp_of_its_own(booted):
    c = booted
    c.run("touch", "/tmp/from-the-host")
    try:
        assert c.agent_may("test -e /tmp/from-the-host")[0] is False
        assert c.agent_may("touch /tmp/from-the-agent")[0] is True
        assert c.run("test", "-e", "/tmp/from-the-agent", check=False).returncode == 1
    finally:
        c.run("rm", "-f", "/tmp/from-the-host")


def test_the_agent_reaches_a_bridge_socket(booted):
    c = booted
    human, agent = c.ids(HUMAN), c.ids(AGENT)
    bridges = f"{CODING}/.bridges"
    mine = f"{bridges}/{human[0]}"
    c.run("install", "-d", "-o", "root", "-g", AGENT, "-m", "0750", bridges)
    c.run("install", "-d", "-o", HUMAN, "-g", AGENT, "-m", "0750", mine)
    socket = f"{mine}/bridge-1.sock"
    # The bridge lives as long as the process it is given; a sleep here.
    parent = c.run("sh", "-c", "sleep 300 >/dev/null 2>&1 </dev/null & echo $!",
                   user=HUMAN).stdout.strip()
    try:
        # Started as quarro starts it, its output in the bridge directory.
        c.run("sh", "-c", 'exec setsid --fork "$@" </dev/null >>"${0%/*}/bridge.log" 2>&1',
              socket, "quarro-bridge", "--socket", socket,
              "--allow-uid", str(agent[0]), "--allow-gid", str(agent[1]),
              "--projects-root", CODING, "--parent-pid", parent, user=HUMAN)
        deadline = time.monotonic() + 30
        while c.run("test", "-S", socket, check=False).returncode != 0:
            assert time.monotonic() < deadline, "the bridge did not listen"
            time.sleep(0.2)
        # One line that is no request: the bridge answers it with a parse error.
        answer = c.agent_shell(f"curl -s --http0.9 --unix-socket {socket} http://bridge/")
        assert json.loads(answer)["error"]["code"] == -32700
    finally:
        c.run("sh", "-c", f"kill {parent}")
        deadline = time.monotonic() + 30
        while c.run("test", "-e", socket, check=False).returncode == 0:
            assert time.monotonic() < deadline, "the bridge did not stop"
            time.sleep(0.2)


def test_the_sidecar_is_the_groups_and_quarros_probe_passes(booted):
    c = booted
    assert c.run("stat", "-c", "%a %U %G", RUN_DIR, f"{RUN_DIR}/server.json").stdout == \
        f"750 {AGENT} {AGENT}\n640 {AGENT} {AGENT}\n"
    # The server itself: the health route with the password, 401 without.
    assert c.api("GET", "/global/health")[0] == 200
    assert c.api("GET", "/global/health", password=False)[0] == 401
    # quarro's own view, as the human: sidecar, probe (both ways) and coding root.
    report = json.loads(c.run("quarro", "doctor", "--json", user=HUMAN, check=False).stdout)
    checks = {check["name"]: check for check in report["checks"]}
    for name in ("server sidecar", "agent server", "coding root"):
        assert checks[name]["status"] == "ok", checks[name]


def test_debian_12s_analyzer_rates_the_installed_unit_as_shipped(booted):
    c = booted
    offline = analyzer_exposure(["nsenter", "-t", str(c.init), "-a", "systemd-analyze"],
                                "/etc/systemd/system/opencode-agent.service")
    loaded = analyzer_exposure(["nsenter", "-t", str(c.init), "-a", "systemd-analyze"],
                               "opencode-agent.service", offline=False)
    assert offline[0] <= 2.0, offline[1]
    assert loaded[0] <= 2.0, loaded[1]
