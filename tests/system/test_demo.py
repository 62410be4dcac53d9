"""The README's first command: scripts/demo/run_demo.py, the demo of the agent's
whole road on a throw-away world it sets up and removes itself, run against the
built programs. Its output must show every step, and afterwards nothing it made
may remain (accounts, sudoers drop-in, files, processes, mounts, the loopback
server's state), also when a signal interrupts it half-way."""

import grp
import os
import pathlib
import pwd
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from harness import accounts, files
from harness.names import AGENT, CODING_ROOT

RUN_DEMO = (pathlib.Path(os.environ.get("QUARRO_SOURCE_DIR") or pathlib.Path(__file__).parents[2])
            / "scripts" / "demo" / "run_demo.py")
HUMAN = "quarro-demo"
EXPORT = CODING_ROOT + "/hello"
LOOPBACK_BASE = pathlib.Path("/srv/quarro-github")
TIMEOUT = 600  # seconds; the whole demo takes a few


def machine_state():
    """What the demo may touch, as it stands."""
    def group_exists(name):
        try:
            grp.getgrnam(name)
        except KeyError:
            return False
        return True

    keys = LOOPBACK_BASE / "etc" / "authorized_keys" / "git"
    return {
        "accounts": {name: accounts.account_exists(name) for name in (HUMAN, AGENT, "git")},
        "groups": {name: group_exists(name) for name in (HUMAN, AGENT, "git")},
        "demo human in the agent group":
            group_exists(AGENT) and HUMAN in grp.getgrnam(AGENT).gr_mem,
        "sudoers": sorted(n for n in os.listdir("/etc/sudoers.d") if HUMAN in n),
        "home": os.path.lexists(f"/home/{HUMAN}"),
        "tmp": sorted(n for n in os.listdir("/tmp") if n.startswith("quarro-demo-")),
        "loopback base": LOOPBACK_BASE.is_dir(),
        "loopback sshd": (LOOPBACK_BASE / "sshd.pid").exists(),
        "demo human's key on the loopback server":
            keys.exists() and f"{HUMAN}@loopback" in keys.read_text(),
        "loopback demo repositories": (LOOPBACK_BASE / "home" / "demo").exists(),
        "/run/sshd": os.path.isdir("/run/sshd"),
    }


def processes_in_namespace(namespace):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/ns/mnt") == namespace:
                    found.append(int(entry))
            except OSError:
                continue
    return found


def processes_of(uid):
    """Pid and command line of the live (not zombie) processes running as `uid`."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as stat:
                    if stat.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                        continue
                if os.stat(f"/proc/{entry}").st_uid == uid:
                    with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                        found[int(entry)] = cmdline.read().replace(b"\0", b" ").decode(
                            errors="replace")
            except OSError:
                continue
    return found


def uid_taken(uid):
    try:
        pwd.getpwuid(uid)
    except KeyError:
        return False
    return True


# Puts the copy of /etc and the empty /srv given in place of the machine's own,
# in a mount namespace of its own, and becomes the demo there.
_ELSEWHERE = """
import os, sys
sys.path.insert(0, sys.argv[1])
from harness import mounts, namespace
namespace.enter_private_mount_namespace()
mounts.bind_mount(sys.argv[2], "/etc")
mounts.bind_mount(sys.argv[3], "/srv")
os.execv(sys.executable, [sys.executable, "-B", *sys.argv[4:]])
"""


class Demo:
    """run_demo.py started as root on the test's copies of the programs
    (`etc` and `srv`: with this /etc and this /srv instead of the machine's);
    its output is read line by line."""

    def __init__(self, binaries, etc=None, srv=None, env=None):
        for name in ("quarro", "quarro-bridge", "quarro-mcp"):
            binaries.path(name)  # skips when one is not built
        argv = [RUN_DEMO, binaries.directory]
        if etc:
            argv = ["-c", _ELSEWHERE, pathlib.Path(__file__).parent, etc, srv, *argv]
        self.process = subprocess.Popen(
            [sys.executable, "-B", *argv], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, env=dict(os.environ, **(env or {})))
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ)
        self.buffer = b""
        self.lines = []
        self.namespace = None

    def read_until(self, prefix):
        """Reads output lines until one starts with `prefix`; at the end of the
        output, AssertionError."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                self.lines.append(line.decode(errors="replace"))
                if self.namespace is None:
                    self.namespace = os.readlink(f"/proc/{self.process.pid}/ns/mnt")
                if self.lines[-1].startswith(prefix):
                    return
            left = deadline - time.monotonic()
            assert left > 0, f"no line {prefix!r} in time:\n" + self.output()
            if self.selector.select(left):
                chunk = os.read(self.process.stdout.fileno(), 65536)
                assert chunk, f"no line {prefix!r}:\n" + self.output()
                self.buffer += chunk

    def finish(self):
        """Waits for the end; the exit status."""
        rest, _ = self.process.communicate(timeout=TIMEOUT)
        self.lines += (self.buffer + rest).decode(errors="replace").splitlines()
        self.buffer = b""
        return self.process.returncode

    def output(self):
        return "\n".join(self.lines)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def start_demo(users, binaries):
    """start_demo(etc=None, srv=None, env=None) starts the demo once; afterwards
    the machine must be as it was before."""
    before = machine_state()
    demos = []

    def start(**settings):
        demos.append(Demo(binaries, **settings))
        return demos[-1]

    try:
        yield start
    finally:
        for started in demos:
            started.close()
    if not demos:
        return
    [started] = demos
    assert machine_state() == before
    if started.namespace:
        assert processes_in_namespace(started.namespace) == [], \
            "processes remain in the demo's mount namespace"
    for line in started.lines:
        match = re.match(r"    demo human: +quarro-demo \(uid (\d+),", line)
        if match and not uid_taken(int(match.group(1))):  # nobody took the number since
            assert processes_of(int(match.group(1))) == {}, "the demo human's processes remain"


def assert_in_order(output, expected):
    """Each of the `expected` patterns matches a line of `output`, in this order."""
    lines = output.splitlines()
    position = 0
    for pattern in expected:
        while position < len(lines) and not re.search(pattern, lines[position]):
            position += 1
        assert position < len(lines), f"no line matching {pattern!r} (in order) in:\n{output}"
        position += 1


def test_the_demo_shows_every_step_of_the_road_and_leaves_nothing(start_demo, users):
    demo = start_demo()
    status = demo.finish()
    output = demo.output()
    assert status == 0, output
    human_uid, human_gid = re.search(r"demo human: +quarro-demo \(uid (\d+), gid (\d+)\)",
                                     output).groups()
    human = f"{human_uid} {human_gid}"
    agent = f"{users.agent.uid} {users.agent.gid}"
    pull = "https://github.com/demo/hello/pull/1"
    assert_in_order(output, [
        r"^==> 1\. A throw-away world",
        r"^    model: +http://127\.0\.0\.1:\d+/v1 \(stand-in: a scripted ",
        r"^    agent server: +http://127\.0\.0\.1:\d+: the real OpenCode \d+\.\d+\.\d+ ",
        r"^    remote: +git@github\.com:demo/hello\.git ",
        r"^==> 2\. quarro-demo runs `quarro doctor` in /home/quarro-demo/hello: every ",
        r"^    \| ok   agent server: answers at http://127\.0\.0\.1:\d+ and demands the password$",
        r"^    \| ok   sudo: ",
        r"^    \| ok   opencode: /usr/local/bin/opencode, the chat runs: opencode attach ",
        r"^==> 3\. quarro-demo runs `quarro --bridge` in /home/quarro-demo/hello$",
        rf"^    \| quarro: mounted: {EXPORT}$",
        r"^==> 4\. The export",
        r"^    mount options: +\S*\bidmapped\b",
        rf"^    \| \d+ \d+ \S+ /home/quarro-demo/hello {EXPORT} \S*\bidmapped\b",
        rf"^    \| -rw-r--r-- 1 {human} 8  README\.md$",
        rf"^    \| -rw-r--r-- 1 {agent} 8  README\.md$",
        r"^==> 5\. The bridge",
        rf"^    bridge socket: +{CODING_ROOT}/\.bridges/{human_uid}/bridge-\d+\.sock$",
        rf"^    \| srw-rw---- 1 {human_uid} {users.agent.gid} 0 ",
        rf"^    bridge\.log: +listening on \S+ \(uid {users.agent.uid}\)$",
        r'^    origin record: +\{"source":"/home/quarro-demo/hello",'
        r'"remote":"git@github\.com:demo/hello\.git"\}$',
        r"^==> 6\. The agent works",
        r"^    human: Commit a greeting on feat/demo-greeting and open a pull request for it\.$",
        r"^    -> tool bash \(completed\)$",
        r"^    -> tool quarro_open_pr \(completed\)$",
        rf'^    \|   "repo": "{EXPORT}",$',
        rf'^    \|   "url": "{re.escape(pull)}"$',
        rf'^    model: Done: \{{"url":"{re.escape(pull)}"\}}$',
        rf"^    \| -rw-r--r-- 1 {human} \d+  /home/quarro-demo/hello/GREETING\.md$",
        r"^    bridge\.log: +quarro client exited; stopping",
        r"^==> 7\. What reached github\.com",
        r"^    \| [0-9a-f]{40}\trefs/heads/feat/demo-greeting$",
        r"^    \| [0-9a-f]+ OpenCode agent: Add a greeting$",
        rf"^    pull request: +{re.escape(pull)}$",
        r"^==> 8\. The bridge's audit log",
        rf'^    \| \{{"branch":"feat/demo-greeting","ok":true,"repo":"{EXPORT}","time":\d+,'
        rf'"url":"{re.escape(pull)}"\}}$',
        r"^==> 9\. quarro list",
        r"^    \| hello    /home/quarro-demo/hello$",
        r"^==> 10\. quarro unmount",
        rf"^    \| quarro: unmounted {EXPORT}$",
        r"^==> Cleaning up$",
        r"^    - removed /etc/sudoers\.d/quarro-demo$",
        r"^    - removed the account quarro-demo and its home$",
        r"^    nothing of the demo is left$",
    ])
    assert "FAILED" not in output


# Each row: the signal, and the line after which it comes: in the middle of
# the set-up (the accounts are made), and twice with the export mounted, the
# bridge up and the chat waiting for the demo to show them.
@pytest.mark.parametrize("signum, after", [
    (signal.SIGINT, "==> 4. "),
    (signal.SIGTERM, "==> 5. "),
    (signal.SIGHUP, "    sudo: "),
])
def test_an_interrupted_demo_still_removes_everything(start_demo, signum, after):
    demo = start_demo()
    demo.read_until(after)
    demo.process.send_signal(signum)
    status = demo.finish()
    output = demo.output()
    assert status == 128 + signum, output
    name = signal.Signals(signum).name
    assert_in_order(output, [
        rf"^run_demo\.py: interrupted by {name}$",
        r"^==> Cleaning up$",
        r"^    - removed the account quarro-demo and its home$",
        r"^    nothing of the demo is left$",
    ])
    assert "FAILED" not in output


ACCOUNT_FILES = ("passwd", "group", "shadow", "gshadow", "subuid", "subgid")


def without_accounts(etc, names):
    """Takes the accounts `names` (and their groups, and their memberships) out
    of the account files below `etc`."""
    for name in ("passwd", "shadow", "group", "gshadow"):
        path = etc / name
        kept = []
        for line in path.read_text().splitlines():
            fields = line.split(":")
            if fields[0] in names:
                continue
            if name in ("group", "gshadow") and len(fields) == 4:
                fields[3] = ",".join(m for m in fields[3].split(",") if m and m not in names)
            kept.append(":".join(fields))
        path.write_text("\n".join(kept) + "\n")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_on_a_machine_without_the_agent_and_git_accounts_the_demo_makes_and_removes_them(
        start_demo):
    """A fresh machine as far as the demo can tell: a copy of /etc without the
    agent's and the git server's accounts, and an empty /srv."""
    world = pathlib.Path(tempfile.mkdtemp(prefix="quarro-fresh-"))
    try:
        etc, srv = world / "etc", world / "srv"
        subprocess.run(["cp", "-a", "/etc", etc], check=True)
        srv.mkdir()
        without_accounts(etc, {AGENT, "git"})
        accounts_before = {name: (etc / name).read_text() for name in ACCOUNT_FILES
                           if (etc / name).exists()}
        sudoers_before = sorted(os.listdir(etc / "sudoers.d"))
        # The port: a loopback sshd of somebody else's may hold the usual one.
        demo = start_demo(etc=etc, srv=srv, env={"QUARRO_GITHUB_PORT": str(free_port())})
        status = demo.finish()
        output = demo.output()
        assert status == 0, output
        assert_in_order(output, [
            r"^    agent account: +opencode-agent \(uid \d+, gid \d+\), made for the demo$",
            r"^    github\.com: +sshd pid \d+ on 127\.0\.0\.1:\d+$",
            r"^    pull request: +https://github\.com/demo/hello/pull/1$",
            r"^    - stopped the loopback sshd$",
            r"^    - removed the account git$",
            r"^    - removed /srv/quarro-github$",
            r"^    - removed the account quarro-demo and its home$",
            r"^    - removed the account opencode-agent$",
            r"^    nothing of the demo is left$",
        ])
        assert "FAILED" not in output
        assert {name: (etc / name).read_text() for name in accounts_before} == accounts_before
        assert sorted(os.listdir(etc / "sudoers.d")) == sudoers_before
        assert os.listdir(srv) == []
    finally:
        files.remove_tree(world)
