#!/usr/bin/python3
"""quarro's demo: the agent's whole road on a throw-away local world.

Run as root on a machine with the programs built (scripts/demo.sh builds,
installs and then runs it):

    run_demo.py BIN_DIR      BIN_DIR holds quarro, quarro-bridge and quarro-mcp

The demo sets up its world, shows every step of the road, and removes the
world again at its end, also when a step fails or the demo is interrupted
(SIGINT, SIGTERM, SIGHUP):
  - the agent's account opencode-agent (only when it is absent) and a demo
    human of its own, quarro-demo, in the agent's group, with NOPASSWD sudo
    through /etc/sudoers.d/quarro-demo;
  - a private mount namespace, in which the agent's home and run directory are
    fresh tmpfs mounts: every mount of the demo goes with the namespace;
  - the real OpenCode agent server (opencode serve, the pinned opencode-ai)
    as opencode-agent on 127.0.0.1, started by examples/opencode/opencode-agent-serve,
    which writes the sidecar; its model is a scripted stand-in on 127.0.0.1
    (tests/system/harness/scripted_model.py), and its MCP server is quarro-mcp;
  - a loopback "github.com" (scripts/loopback-github.sh: a private sshd on
    127.0.0.1) holding demo/hello, and a GitHub API for gh;
  - the human's clone of git@github.com:demo/hello.git.
The human first runs `quarro doctor` in the clone, which must find every
precondition of the road met (its `quarro vm` section only warns), then
`quarro --bridge`. The chat quarro becomes is
one scripted turn (scripts/demo/scripted_chat.py in place of the OpenCode TUI):
it sends one prompt to the real server, whose scripted model asks for two tool
calls that OpenCode carries out as opencode-agent: bash (a commit on a branch
in the export) and quarro_open_pr (through quarro-mcp and the bridge).

Real parts: quarro, quarro-bridge, quarro-mcp, the OpenCode server, sudo, the
idmapped mount, git over SSH and gh. Stand-ins: the model, the human's typing,
and GitHub's API behind gh. The system tests' harness (tests/system/harness)
provides the accounts, mounts, namespace and process handling.
"""

import contextlib
import grp
import json
import os
import pathlib
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, os.fspath(HERE.parents[1] / "tests" / "system"))
sys.dont_write_bytecode = True  # keep the source tree clean

from harness import accounts, files, mounts, namespace, names, processes, users  # noqa: E402
from harness.github_api import GithubApi, write_gh_config  # noqa: E402
from harness.processes import processes_mentioning  # noqa: E402
from harness.scripted_model import ScriptedModel, provider_config  # noqa: E402

LOOPBACK = HERE.parent / "loopback-github.sh"
LOOPBACK_BASE = "/srv/quarro-github"
GIT_ACCOUNT = "git"
AGENT = names.AGENT
AGENT_HOME = names.AGENT_HOME
AGENT_RUN = "/run/opencode-agent"
CODING_ROOT = names.CODING_ROOT
HUMAN = "quarro-demo"
HUMAN_HOME = "/home/" + HUMAN
SUDOERS_NAME = "quarro-demo"
OWNER, REPOSITORY = "demo", "hello"
REMOTE = f"git@github.com:{OWNER}/{REPOSITORY}.git"
BRANCH = "feat/demo-greeting"
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
CHAT_TIMEOUT = 600  # seconds
SERVE_SCRIPT = HERE.parents[1] / "examples" / "opencode" / "opencode-agent-serve"
OPENCODE_CONFIG = HERE.parents[1] / "examples" / "opencode" / "opencode.json"
# OpenCode's switches that keep it from fetching anything at run time.
OFFLINE = {"OPENCODE_DISABLE_MODELS_FETCH": "1", "OPENCODE_DISABLE_AUTOUPDATE": "1",
           "OPENCODE_DISABLE_LSP_DOWNLOAD": "1", "OPENCODE_DISABLE_DEFAULT_PLUGINS": "1"}
SERVER_START_LIMIT = 420  # seconds; a fresh server is slow on a busy machine
PROMPT = f"Commit a greeting on {BRANCH} and open a pull request for it."


class DemoError(Exception):
    pass


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


_holding = False
_pending = []


def _on_signal(signum, _frame):
    if _holding:
        _pending.append(signum)
        return
    raise Interrupted(signum)


@contextlib.contextmanager
def held_signals():
    """A set-up step that a signal must not cut in half: the signal takes
    effect when the step is complete and its removal registered."""
    global _holding
    _holding = True
    try:
        yield
    finally:
        _holding = False
    if _pending:
        raise Interrupted(_pending[0])


def say(text, stream=None):
    """Prints a line. A reader that has gone away (a closed pipe) does not
    stop the demo half-way: its clean-up must still run."""
    try:
        print(text, file=stream or sys.stdout, flush=True)
    except (OSError, ValueError):
        pass


def heading(number, text):
    say(f"\n==> {number}. {text}")


def note(text=""):
    say(f"    {text}".rstrip())


def field(label, value):
    note(f"{label + ':' if label else '':<16}{value}")


def shown(text):
    """Prints program output, indented, as it is."""
    for line in text.rstrip("\n").splitlines():
        note(f"| {line}")


def run(argv, **options):
    result = processes.run(argv, **options)
    if result.returncode != 0:
        raise DemoError(f"{' '.join(map(str, argv))} exited {result.returncode}: "
                        f"{result.stderr.strip()}")
    return result


def run_as(user, argv, **options):
    result = processes.run_as(user, argv, **options)
    if result.returncode != 0:
        raise DemoError(f"{' '.join(map(str, argv))} as {getattr(user, 'name', user)} exited "
                        f"{result.returncode}: {result.stderr.strip()}")
    return result


def loopback(*args, check=True):
    """scripts/loopback-github.sh for the demo human. Its sshd does not carry
    the demo's process marker: it is stopped by its own script, not killed."""
    env = {key: value for key, value in os.environ.items() if key != processes.MARKER}
    env["QUARRO_GITHUB_CLIENT"] = HUMAN
    result = subprocess.run(["bash", os.fspath(LOOPBACK), *args], env=env, capture_output=True,
                            text=True, timeout=120)
    if check and result.returncode != 0:
        raise DemoError(f"loopback-github.sh {' '.join(args)} exited {result.returncode}: "
                        f"{result.stderr.strip()}")
    return result


def wait_for(predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise DemoError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Cleanup:
    """What the demo made, undone newest first; every step runs, whatever the
    others do, and says what it removed."""

    def __init__(self):
        self.steps = []
        self.failures = 0

    def add(self, what, function, *args, **options):
        self.steps.append((what, function, args, options))

    def run(self):
        while self.steps:
            what, function, args, options = self.steps.pop()
            try:
                function(*args, **options)
                note(f"- {what}")
            except Exception as error:  # noqa: BLE001 - the next steps must still run
                self.failures += 1
                note(f"- {what}: FAILED: {error}")


class World:
    """The demo's throw-away world, built step by step; each piece registers
    its removal as soon as it exists."""

    def __init__(self, cleanup, bin_dir):
        self.cleanup = cleanup
        self.bin_dir = bin_dir
        self.quarro = bin_dir / "quarro"
        self.processes_before = set()
        self.own_uids = set()

    # -- accounts ---------------------------------------------------------

    def make_accounts(self):
        if accounts.account_exists(HUMAN):
            raise DemoError(f"an account {HUMAN} exists already (left by an earlier demo?); "
                            f"remove it first: userdel -r {HUMAN}")
        for path in (HUMAN_HOME, os.path.join(accounts.SUDOERS_DIR, SUDOERS_NAME)):
            if os.path.lexists(path):
                raise DemoError(f"{path} exists already (left by an earlier demo?); "
                                "remove it first")
        token = os.environ[processes.MARKER]
        self.processes_before = set(processes.test_processes(set(), token))

        if accounts.account_exists(AGENT):
            self.agent = users.look_up_user(AGENT)
            field("agent account", f"{AGENT} (uid {self.agent.uid}, gid {self.agent.gid}): "
                                   "already there, left as it is")
        else:
            self.agent = accounts.create_account(AGENT, home=AGENT_HOME, system=True,
                                                 create_home=False, shell="/usr/sbin/nologin")
            self.cleanup.add(f"removed the account {AGENT}", accounts.remove_account, AGENT,
                             remove_home=False)
            self.own_uids.add(self.agent.uid)
            field("agent account", f"{AGENT} (uid {self.agent.uid}, gid {self.agent.gid}), "
                                   "made for the demo")
        agent_group = users_group_name(self.agent.gid)

        self.human = accounts.create_account(HUMAN, home=HUMAN_HOME, groups=[agent_group])
        self.cleanup.add(f"removed the account {HUMAN} and its home", accounts.remove_account,
                         HUMAN)
        # As a fresh Debian 12 home is: quarro exports only a directory that
        # no other user, the agent included, can reach by its path.
        os.chmod(self.human.home, 0o700)
        self.own_uids.add(self.human.uid)
        # Registered after both accounts, so it runs before they go.
        self.cleanup.add("no process of the demo is left", self.stop_processes)
        field("demo human", f"{HUMAN} (uid {self.human.uid}, gid {self.human.gid}), "
                            f"member of {agent_group}, home {HUMAN_HOME} 0700")

        path = accounts.install_sudoers(
            SUDOERS_NAME, f"# quarro's demo human, removed at the demo's end (scripts/demo)\n"
                          f"{HUMAN} ALL=(ALL:ALL) NOPASSWD: ALL\n")
        self.cleanup.add(f"removed {path}", accounts.remove_sudoers, path)
        field("sudo", f"{path}: {HUMAN} may run anything, without a password")

    def stop_processes(self):
        left = processes.leftover_processes(self.processes_before, self.own_uids,
                                            os.environ[processes.MARKER], grace=5.0)
        if left:
            note(f"  (stopped {len(left)} process(es) still running: "
                 + ", ".join(str(pid) for pid in sorted(left)) + ")")

    # -- the agent's side ---------------------------------------------------

    def make_agent_side(self):
        for path in (AGENT_HOME, AGENT_RUN):
            if not os.path.isdir(path):
                os.mkdir(path, 0o755)
                self.cleanup.add(f"removed {path}", os.rmdir, path)
            mounts.mount_tmpfs(path, 0o755, self.agent.uid, self.agent.gid)
            self.cleanup.add(f"unmounted the tmpfs on {path}", mounts.unmount_all_below, path)
        # Closed to everyone outside the agent's group: quarro mounts under
        # no other coding root.
        files.make_dir(CODING_ROOT, self.agent, 0o750)
        field("agent's home", f"{AGENT_HOME} (a tmpfs of the demo's mount namespace)")
        field("coding root", f"{CODING_ROOT} ({AGENT}:{users_group_name(self.agent.gid)}, 0750)")

        export = f"{CODING_ROOT}/{REPOSITORY}"
        self.model = ScriptedModel([
            ("bash", {"description": "Commit a greeting",
                      "command": f"git switch -q -c {BRANCH} && "
                                 "echo 'Hello from the agent.' > GREETING.md && "
                                 "git add GREETING.md && git -c 'user.name=OpenCode agent' "
                                 "-c user.email=agent@localhost commit -q -m 'Add a greeting'"}),
            ("quarro_open_pr", {"repo": export, "branch": BRANCH, "title": "Add a greeting",
                                "body": "The agent's greeting, opened through the quarro "
                                        "bridge.\n"}),
        ], final_text="Done: {result}")
        self.cleanup.add("stopped the scripted model", self.model.close)
        field("model", f"{self.model.base_url} (stand-in: a scripted OpenAI-compatible "
                       "endpoint in place of a paid model)")

        # The agent's OpenCode configuration: the shipped MCP entry, naming the
        # installed quarro-mcp, and the scripted model as its provider.
        config = dict(provider_config(self.model.base_url), autoupdate=False, share="disabled")
        config["mcp"] = json.loads(OPENCODE_CONFIG.read_text())["mcp"]
        config["mcp"]["quarro"]["command"] = [os.fspath(self.bin_dir / "quarro-mcp")]
        config_dir = pathlib.Path(AGENT_HOME) / ".config" / "opencode"
        for path in (config_dir.parent, config_dir):
            files.make_dir(path, self.agent, 0o700)
        (config_dir / "opencode.json").write_text(json.dumps(config, indent=2) + "\n")
        os.chown(config_dir / "opencode.json", self.agent.uid, self.agent.gid)

        port = free_port()
        # The agent's login shell is nologin; OpenCode's bash tool runs $SHELL.
        environment = {"PATH": SYSTEM_PATH, "SHELL": "/bin/bash", "OPENCODE_AGENT_PORT": str(port),
                       "OPENCODE_AGENT_CODING_ROOT": CODING_ROOT, **OFFLINE}
        self.server_log = open(pathlib.Path(AGENT_RUN).parent / f"quarro-demo-serve-{port}.log",
                               "wb")
        self.cleanup.add("removed the agent server's log", os.unlink, self.server_log.name)
        self.server = subprocess.Popen(processes.sudo_argv(self.agent, [SERVE_SCRIPT], environment),
                                       cwd="/", stdin=subprocess.DEVNULL, stdout=self.server_log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        self.cleanup.add("stopped the OpenCode agent server", self.stop_server)
        sidecar = pathlib.Path(AGENT_RUN) / "server.json"
        url = f"http://127.0.0.1:{port}"
        wait_for(lambda: server_answers(url, sidecar) or self.server.poll() is not None,
                 "the OpenCode agent server", timeout=SERVER_START_LIMIT)
        if self.server.poll() is not None:
            raise DemoError("the OpenCode agent server ended: " +
                            pathlib.Path(self.server_log.name).read_text(errors="replace")[-2000:])
        version = run(["opencode", "--version"]).stdout.strip()
        field("agent server", f"{url}: the real OpenCode {version} (opencode serve), run as "
                              f"{AGENT} by examples/opencode/opencode-agent-serve")
        field("sidecar", f"{sidecar} (written by that script; "
                         f"{AGENT}:{users_group_name(self.agent.gid)}, 0640)")

    def stop_server(self):
        processes.end_group(self.server)
        self.server_log.close()

    # -- github.com on loopback --------------------------------------------

    def make_github(self, work):
        git_existed = accounts.account_exists(GIT_ACCOUNT)
        base_existed = os.path.isdir(LOOPBACK_BASE)
        run_sshd_existed = os.path.isdir("/run/sshd")
        running = loopback("status", check=False).returncode == 0
        if not base_existed:
            self.cleanup.add(f"removed {LOOPBACK_BASE}", files.remove_tree, LOOPBACK_BASE)
        if not git_existed:
            self.cleanup.add(f"removed the account {GIT_ACCOUNT}", accounts.remove_account,
                             GIT_ACCOUNT, remove_home=False)
        if not run_sshd_existed:
            self.cleanup.add("removed /run/sshd", shutil.rmtree, "/run/sshd", ignore_errors=True)
        if not running:
            self.cleanup.add("stopped the loopback sshd", loopback, "stop")
        self.cleanup.add(f"took {HUMAN}'s key off the loopback sshd", loopback, "forget-client")
        started = loopback("start").stdout.strip().splitlines()[-1]
        field("github.com", started.removeprefix("loopback-github: ")
              + ("" if not running else " (already running; used as it is)"))

        bare_path = pathlib.Path(LOOPBACK_BASE) / "home" / OWNER / f"{REPOSITORY}.git"
        if bare_path.exists():
            raise DemoError(f"{bare_path} exists already (left by an earlier demo?)")
        self.cleanup.add(f"deleted {OWNER}/{REPOSITORY} from the loopback github.com",
                         loopback, "delete-repo", f"{OWNER}/{REPOSITORY}")
        self.bare = pathlib.Path(loopback("create-repo", f"{OWNER}/{REPOSITORY}").stdout.strip())
        field("remote", f"{REMOTE} (on this machine: {self.bare})")

        self.api = GithubApi(os.fspath(work / "api.sock"), OWNER)
        self.cleanup.add("stopped the GitHub API stand-in", self.api.close)
        gh_dir = pathlib.Path(self.human.home) / ".config" / "gh"
        for path in (gh_dir.parent, gh_dir):
            path.mkdir(mode=0o700, exist_ok=True)
            os.chown(path, self.human.uid, self.human.gid)
        for path in write_gh_config(gh_dir, self.api.socket_path, OWNER):
            os.chown(path, self.human.uid, self.human.gid)
        field("gh", f"logged in as {OWNER}; API at {self.api.socket_path} (stand-in)")

    # -- the human's repository -------------------------------------------

    def make_repository(self):
        self.repo = pathlib.Path(self.human.home) / REPOSITORY
        run_as(self.human, ["mkdir", self.repo])
        self.git("init", "-q", "-b", "main")
        run_as(self.human, ["tee", self.repo / "README.md"], input="# hello\n")
        self.git("add", "README.md")
        self.git("commit", "-q", "-m", "First commit")
        self.git("remote", "add", "origin", REMOTE)
        self.git("push", "-q", "-u", "origin", "main")
        self.git("remote", "set-head", "origin", "main")
        field("repository", f"{self.repo} (main pushed to origin {REMOTE})")

    def git(self, *args):
        return run_as(self.human, ["git", "-C", self.repo, "-c", "user.name=Demo Human",
                                   "-c", "user.email=human@example.org", *args], cwd=self.repo)


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def server_answers(url, sidecar):
    """True when the server answers its health route with the sidecar's password."""
    import base64
    import urllib.request
    try:
        password = json.loads(sidecar.read_text())["password"]
        request = urllib.request.Request(url + "/global/health")
        request.add_header("Authorization", "Basic " + base64.b64encode(
            f"opencode:{password}".encode()).decode())
        with urllib.request.urlopen(request, timeout=5) as answer:
            return answer.status == 200
    except (OSError, ValueError, KeyError):
        return False


def users_group_name(gid):
    return grp.getgrgid(gid).gr_name


class Chat:
    """`quarro --bridge` run by the human in the repository; its output is
    shown as it comes."""

    def __init__(self, world, work):
        self.world = world
        self.pause_dir = work / "chat"
        files.make_dir(self.pause_dir, world.human, 0o755)
        self.transcript = self.pause_dir / "transcript"
        stand_ins = work / "bin"
        stand_ins.mkdir(mode=0o755)
        shutil.copy(HERE / "scripted_chat.py", stand_ins / "opencode")
        os.chmod(stand_ins / "opencode", 0o755)
        env = {"PATH": f"{stand_ins}:{SYSTEM_PATH}",
               "QUARRO_BRIDGE": os.fspath(world.bin_dir / "quarro-bridge"),
               "QUARRO_DEMO_PROMPT": PROMPT,
               "QUARRO_DEMO_PAUSE": os.fspath(self.pause_dir),
               "QUARRO_DEMO_TRANSCRIPT": os.fspath(self.transcript)}
        self.process = subprocess.Popen(
            processes.sudo_argv(world.human, [world.quarro, "--bridge"], env), cwd=world.repo,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        world.cleanup.add("ended the chat and what it started", self.end)
        self.reader = threading.Thread(target=self.show_output, daemon=True)
        self.reader.start()

    def show_output(self):
        for line in iter(self.process.stdout.readline, b""):
            shown(line.decode(errors="replace"))

    def wait_until_paused(self):
        wait_for(lambda: (self.pause_dir / "ready").exists() or self.process.poll() is not None,
                 "the chat to start", timeout=60)
        if self.process.poll() is not None:
            self.reader.join(5)
            raise DemoError(f"quarro --bridge ended with status {self.process.returncode} "
                            "before the chat started")

    def go_on(self):
        (self.pause_dir / "go").touch()
        try:
            status = self.process.wait(CHAT_TIMEOUT)
        except subprocess.TimeoutExpired as error:
            raise DemoError(f"the chat did not end within {CHAT_TIMEOUT} seconds") from error
        self.reader.join(5)
        if status != 0:
            raise DemoError(f"the chat ended with status {status}")

    def end(self):
        if self.process.poll() is None:
            self.process.terminate()  # sudo passes it on to quarro's chat
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.reader.join(5)
        self.world.stop_processes()

    def parts(self):
        """(role, part) of the session's messages, in order."""
        messages = json.loads(self.transcript.read_text())
        return [(message["info"]["role"], part) for message in messages
                for part in message["parts"]]


def mountinfo_line(mount_point):
    with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as table:
        lines = [line.rstrip("\n") for line in table if line.split(" ")[4] == mount_point]
    if not lines:
        raise DemoError(f"nothing is mounted on {mount_point}")
    return lines[-1]


def listing(user, path):
    """`ls -ln` of `path` as `user`, without its "total" line."""
    out = run_as(user, ["ls", "-ln", "--time-style=+", path]).stdout
    return "\n".join(line for line in out.splitlines() if not line.startswith("total "))


def pretty(value, limit=12):
    """`value` as indented JSON, at most `limit` lines."""
    lines = json.dumps(value, indent=2, sort_keys=True).splitlines()
    if len(lines) > limit:
        lines = lines[:limit] + [f"... ({len(lines) - limit} more lines)"]
    return "\n".join(lines)


def show_doctor(world):
    """`quarro doctor` as the human, with the real OpenCode CLI on its PATH: on
    the demo's world every check of the road must pass."""
    result = processes.run_as(world.human, [world.quarro, "doctor"], cwd=world.repo,
                              env={"PATH": SYSTEM_PATH,
                                   "QUARRO_BRIDGE": os.fspath(world.bin_dir / "quarro-bridge")})
    shown(result.stdout + result.stderr)
    if result.returncode != 0:
        raise DemoError(f"quarro doctor exited {result.returncode} on the demo's world")


def show_export(world):
    target = f"{CODING_ROOT}/{REPOSITORY}"
    line = mountinfo_line(target)
    options = line.split(" ")[5].split(",")
    if "idmapped" not in options:
        raise DemoError(f"the export is not idmapped: {line}")
    field("export", f"{world.repo} -> {target}")
    field("mount options", ",".join(options) + "   <- idmapped")
    note("mountinfo line:")
    shown(line)
    note(f"ownership: {world.human.uid}:{world.human.gid} is {HUMAN}, "
         f"{world.agent.uid}:{world.agent.gid} is {AGENT}")
    note(f"the human sees ({HUMAN}: ls -ln {world.repo}):")
    shown(listing(world.human, world.repo))
    note(f"the agent sees ({AGENT}: ls -ln {target}):")
    shown(listing(world.agent, target))


def show_bridge(world):
    bridge_dir = pathlib.Path(CODING_ROOT) / ".bridges" / str(world.human.uid)
    wait_for(lambda: list(bridge_dir.glob("bridge-*.sock")), "the bridge's socket")
    [socket_path] = bridge_dir.glob("bridge-*.sock")
    field("bridge socket", socket_path)
    shown(run(["ls", "-ln", "--time-style=+", socket_path]).stdout)
    wait_for(lambda: (bridge_dir / "bridge.log").stat().st_size > 0, "the bridge's log line")
    field("bridge.log", (bridge_dir / "bridge.log").read_text().strip())
    field("origin record", (bridge_dir / "origins" / REPOSITORY).read_text().strip())
    return bridge_dir, socket_path


def show_session(chat):
    for role, part in chat.parts():
        if part["type"] == "text":
            note(f"{'human' if role == 'user' else 'model'}: {part['text']}")
        elif part["type"] == "tool":
            state = part["state"]
            note(f"-> tool {part['tool']} ({state['status']})")
            shown(pretty(state.get("input", {})))
            output = state.get("output", state.get("error", ""))
            try:
                shown(pretty(json.loads(output)))
            except ValueError:
                shown(output.strip() or "(no output)")


def demo(cleanup, bin_dir):
    for program in ("quarro", "quarro-bridge", "quarro-mcp"):
        if not os.access(bin_dir / program, os.X_OK):
            raise DemoError(f"{bin_dir / program} is not there")
    world = World(cleanup, bin_dir)

    heading(1, "A throw-away world: accounts, the agent's side, github.com on loopback")
    with held_signals():
        world.make_accounts()
    with held_signals():
        work = pathlib.Path(tempfile.mkdtemp(prefix="quarro-demo-"))
        cleanup.add(f"removed {work}", files.remove_tree, work)
        os.chmod(work, 0o755)
    with held_signals():
        world.make_agent_side()
    with held_signals():
        world.make_github(work)
    world.make_repository()

    heading(2, f"{HUMAN} runs `quarro doctor` in {world.repo}: every precondition of the road")
    show_doctor(world)

    heading(3, f"{HUMAN} runs `quarro --bridge` in {world.repo}")
    note("(real: quarro, the OpenCode server, quarro-mcp, the bridge, git, gh; stand-ins: "
         "the model, scripted, and the human's chat, one scripted prompt)")
    with held_signals():
        chat = Chat(world, work)
    chat.wait_until_paused()

    heading(4, "The export: mounted with an id mapping")
    show_export(world)

    heading(5, "The bridge: the human's open_pr capability, for the agent's uid only")
    bridge_dir, socket_path = show_bridge(world)

    heading(6, "The agent works: OpenCode runs its model's tool calls, bash and "
               "quarro_open_pr (MCP through quarro-mcp)")
    chat.go_on()
    wait_for(lambda: not processes_mentioning(os.fspath(socket_path)), "the bridge to stop")
    note("the session on the OpenCode server:")
    show_session(chat)
    note("the agent's new file, as the human sees it on the host:")
    shown(listing(world.human, world.repo / "GREETING.md"))
    bridge_log = (bridge_dir / "bridge.log").read_text().strip().splitlines()
    field("bridge.log", bridge_log[-1] + " (the chat ended, so did the bridge)")

    heading(7, "What reached github.com")
    # Looked at as the server's own account, which owns the bare repository.
    note(f"git ls-remote {REMOTE}:")
    shown(run_as(GIT_ACCOUNT, ["git", "ls-remote", world.bare], cwd=world.bare).stdout)
    note(f"git log {BRANCH} (in the remote):")
    shown(run_as(GIT_ACCOUNT, ["git", "--git-dir", world.bare, "log", "--format=%h %an: %s",
                               BRANCH], cwd=world.bare).stdout)
    if not world.api.pulls:
        raise DemoError("no pull request was opened")
    for pull in world.api.pulls:
        field("pull request", pull.url)
        field("", f"{pull.head} -> {pull.base}: {pull.title}")

    heading(8, "The bridge's audit log")
    for line in (bridge_dir / "audit.log").read_text().splitlines():
        shown(line)

    heading(9, "quarro list")
    shown(run_as(world.human, [world.quarro, "list"], cwd=world.repo).stdout)

    heading(10, "quarro unmount")
    result = run_as(world.human, [world.quarro, "unmount"], cwd=world.repo)
    shown(result.stdout + result.stderr)
    if mounts.mounts_below(CODING_ROOT, include_self=False):
        raise DemoError(f"something is still mounted below {CODING_ROOT}")


def main(argv):
    if len(argv) != 2:
        print("usage: run_demo.py BIN_DIR", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("run_demo.py: run as root", file=sys.stderr)
        return 1
    # Every mount of the demo is made in a mount namespace of its own, which
    # ends with the demo, whatever happens to it. Before any thread starts.
    namespace.enter_private_mount_namespace()
    os.environ.setdefault(processes.MARKER, secrets.token_hex(8))
    for signum in SIGNALS:
        signal.signal(signum, _on_signal)

    cleanup = Cleanup()
    outcome = None
    try:
        try:
            demo(cleanup, pathlib.Path(argv[1]).resolve())
        except BaseException as error:  # noqa: BLE001 - whatever ends the demo, its world goes
            outcome = error
    finally:
        # Nothing stops the clean-up half-way.
        for signum in SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
    status = 0
    if isinstance(outcome, Interrupted):
        say(f"\nrun_demo.py: interrupted by {outcome}", sys.stderr)
        status = 128 + outcome.signum
    elif isinstance(outcome, (DemoError, accounts.AccountError, OSError,
                              subprocess.SubprocessError)):
        say(f"\nrun_demo.py: error: {outcome}", sys.stderr)
        status = 1
    elif outcome is not None:
        say("\nrun_demo.py: internal error:\n" + "".join(traceback.format_exception(outcome)),
            sys.stderr)
        status = 1
    say("\n==> Cleaning up")
    cleanup.run()
    if cleanup.failures:
        say(f"run_demo.py: {cleanup.failures} clean-up step(s) failed", sys.stderr)
        return status or 1
    note("nothing of the demo is left")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
