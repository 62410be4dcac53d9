"""The least-privilege sudoers drop-in (examples/sudoers.d/quarro.in) on real
parts: a throw-away human whose only sudo rights come from that file runs
quarro's whole road (export, list, unmount, the busy and lazy unmount with
the busy-holder scan, the bridge and an open_pr through it, quarro opencode),
and every other command, or an allowed one with other arguments, is refused
by sudo with no effect. The arguments quarro passes may also be split
differently at their spaces without sudo noticing (it matches them joined);
the programs reject every such split.

The human, its sudo group and the installed drop-in are made for this module
and removed afterwards on every path. The drop-in is the template with the
test's bin directory, the agent's ids and the test's group filled in, its
aliases renamed so that they cannot collide with an enabled copy, and one
line that spares the test human the password prompt (the test cannot type
it). Stand-ins: the agent server and the chat (cli_helpers), which needs a
model; the chat here waits while the test plays the agent.
"""

import contextlib
import grp
import itertools
import json
import os
import pathlib
import re
import secrets
import signal
import socket
import subprocess
import tempfile
from dataclasses import dataclass

import pytest

import harness
from bridge_helpers import OWNER, GhApi, bare_refs, make_repository, write_gh_config
from cli_helpers import QuarroRunner, agent_server, sidecar, stand_ins  # noqa: F401
from conftest import LOOPBACK_SCRIPT, SOURCE_DIR
from harness import accounts, files, mounts, names, processes
from road_helpers import processes_mentioning, wait_for
from test_cli_command_line import agent_opencode  # noqa: F401

LEAST = "quarro-least"
SUDO_GROUP = "quarro-least-sudo"
DROP_IN = "quarro-least-test"  # no dot: sudo skips such names in sudoers.d
TEMPLATE = SOURCE_DIR / "examples" / "sudoers.d" / "quarro.in"
CODING = names.CODING_ROOT
SECURE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def render_drop_in(template, bin_dir, agent, group):
    """The template as the test installs it (see the module's description)."""
    text = template.replace("@CMAKE_INSTALL_FULL_BINDIR@", os.fspath(bin_dir))
    text = text.replace("AGENT_UID", str(agent.uid)).replace("AGENT_GID", str(agent.gid))
    text = text.replace("AGENT_HOME", agent.home)
    assert text.count("\n%quarro ALL = ") == 3, "the template's three group rules moved"
    text = text.replace("\n%quarro ALL = ", f"\n%{group} ALL = ")
    text = re.sub(r"\bQUARRO_", "QUARRO_LEAST_TEST_", text)
    return text + f"\n# The test cannot type a password.\nDefaults:{LEAST} !authenticate\n"


def secure_path_lookup(name):
    """The program sudo runs for `name`: the first on its secure_path."""
    for directory in SECURE_PATH.split(":"):
        candidate = os.path.join(directory, name)
        if os.access(candidate, os.X_OK):
            return candidate
    raise AssertionError(f"{name} is not on sudo's secure_path")


@dataclass(frozen=True)
class Least:
    user: harness.User
    bin_dir: pathlib.Path

    @property
    def bridge_dir(self):
        return pathlib.Path(CODING) / ".bridges" / str(self.user.uid)


def _cleanup(steps):
    """Runs every step, newest first, even when one fails; then reports."""
    errors = []
    for step in reversed(steps):
        try:
            step()
        except Exception as error:  # noqa: BLE001 - every step must get its chance
            errors.append(repr(error))
    if errors:
        raise AssertionError("cleaning up the least-privilege human: " + "; ".join(errors))


@pytest.fixture(scope="module")
def least(users, binaries):
    """The throw-away human quarro-least: member of the drop-in's group and of
    the agent's group, with the drop-in installed as its only sudo rights."""
    for what, exists in ((f"user {LEAST}", accounts.account_exists(LEAST)),
                         (f"group {SUDO_GROUP}", _group_exists(SUDO_GROUP)),
                         (f"{accounts.SUDOERS_DIR}/{DROP_IN}",
                          os.path.lexists(os.path.join(accounts.SUDOERS_DIR, DROP_IN)))):
        if exists:
            pytest.fail(f"{what} exists already (left by an interrupted run?): remove it")
    undo = []
    try:
        harness.run(["groupadd", "--", SUDO_GROUP], check=True)
        undo.append(lambda: harness.run(["groupdel", "--", SUDO_GROUP], check=True))
        agent_group = grp.getgrgid(users.agent.gid).gr_name
        user = accounts.create_account(LEAST, home=f"/home/{LEAST}",
                                       groups=(SUDO_GROUP, agent_group))
        undo.append(lambda: accounts.remove_account(LEAST))
        text = render_drop_in(TEMPLATE.read_text(), binaries.directory, users.agent, SUDO_GROUP)
        path = accounts.install_sudoers(DROP_IN, text)
        undo.append(lambda: accounts.remove_sudoers(path))
        # The whole configuration, not only this file, must still parse.
        harness.run(["visudo", "-cq"], check=True)
        yield Least(user, binaries.directory)
    finally:
        _cleanup(undo)


def _group_exists(name):
    try:
        grp.getgrnam(name)
    except KeyError:
        return False
    return True


@pytest.fixture
def least_dir(least):
    """A factory: least_dir(name) creates a directory of the human's (0755) in
    a fresh private directory (0700, as a Debian 12 home is: quarro exports
    nothing other users can reach by its path) of their home; all removed
    afterwards."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="quarro-test-", dir=least.user.home))
    os.chown(base, least.user.uid, least.user.gid)
    os.chmod(base, 0o700)

    def make(name):
        return pathlib.Path(files.make_dir(base / name, least.user, 0o755))

    make.base = base
    try:
        yield make
    finally:
        files.remove_tree(base)


@pytest.fixture
def quarro_least(binaries, least, stand_ins):
    """quarro run as the least-privilege human (QuarroRunner of cli_helpers),
    with the sudo logger of the stand-ins first on PATH."""
    return QuarroRunner(binaries.quarro, least.user, stand_ins)


def sudo_as_least(least, argv, cwd="/"):
    """`sudo -n <argv>` run by the least-privilege human."""
    return harness.run_as(least.user, ["sudo", "-n", *argv], cwd=cwd)


def idmap(human, agent):
    return f"u:{human.uid}:{agent.uid}:1 g:{human.gid}:{agent.gid}:1"


def bridge_dir(least, path, owner, gid):
    """quarro's sudo step that makes a bridge directory: its own root step."""
    return [os.fspath(least.bin_dir / "quarro"), "__bridge-dir", os.fspath(path), str(owner),
            str(gid)]


def mount_export(least, users, source, target):
    """quarro's one sudo step of an export: its own root step."""
    return [os.fspath(least.bin_dir / "quarro"), "__mount-export", os.fspath(source),
            os.fspath(target), idmap(least.user, users.agent)]


def unmount_export(least, target, *lazy):
    """quarro's sudo step that unmounts an export: its own root step."""
    return [os.fspath(least.bin_dir / "quarro"), "__unmount-export", *lazy, os.fspath(target)]


def top_mount(path):
    entries = mounts.mounts_at(path)
    return entries[-1] if entries else None


# --- the shipped template ---------------------------------------------------

def test_the_template_as_installed_parses_and_names_the_programs(tmp_path):
    """As the install rules configure it (only the bin directory filled in)
    visudo accepts it; the agent's ids are left for the administrator."""
    rendered = tmp_path / "quarro"
    rendered.write_text(TEMPLATE.read_text().replace("@CMAKE_INSTALL_FULL_BINDIR@", "/usr/bin"))
    result = harness.run(["visudo", "-cf", rendered])
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    text = rendered.read_text()
    assert "/usr/bin/quarro ^__busy-holders " in text
    assert "/usr/bin/quarro ^__mount-export " in text
    assert "/usr/bin/quarro ^__unmount-export " in text
    assert "AGENT_UID" in text and "AGENT_GID" in text


# --- quarro's road with nothing but the drop-in ------------------------------

def test_export_list_and_unmount_need_nothing_else(least, quarro_least, least_dir, stand_ins,
                                                   users, agent_roots, sidecar):  # noqa: F811
    project = least_dir("plain")
    target = f"{CODING}/plain"
    result = quarro_least(cwd=project)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (f"quarro: mounting {project} for the agent "
                             "(sudo \u2014 one prompt per project)\n"
                             f"quarro: mounted: {target}\n")
    assert stand_ins.sudo_commands() == [mount_export(least, users, project, target)]
    entry = top_mount(target)
    assert entry is not None and entry.idmapped, entry
    # The human's file shows as the agent's through the export.
    mine = project / "notes.txt"
    mine.write_text("x\n")
    os.chown(mine, least.user.uid, least.user.gid)
    assert os.stat(f"{target}/notes.txt").st_uid == users.agent.uid

    listed = quarro_least("list", cwd=project)
    assert (listed.returncode, listed.stderr) == (0, "")
    assert listed.stdout == ("PROJECT  SOURCE\n"
                             f"plain    {project}\n"
                             "close one: quarro unmount <project>\n")

    stand_ins.clear()
    unmounted = quarro_least("unmount", "plain", cwd=project)
    assert (unmounted.returncode, unmounted.stderr) == (0, "")
    assert unmounted.stdout == f"quarro: unmounting {target}\nquarro: unmounted {target}\n"
    assert stand_ins.sudo_commands() == [unmount_export(least, target)]
    assert top_mount(target) is None


def test_another_humans_ids_pass_sudo_but_not_quarro(least, users, agent_roots, human_project):
    """The patterns allow any ordinary uid in the idmap (sudoers cannot name
    the caller's); quarro's root step takes the caller from sudo's record and
    refuses to show another human's directory to the agent."""
    human = users.human
    target = f"{CODING}/theirs"
    table = mounts.read_mountinfo()
    for argv, message in (
            ([os.fspath(least.bin_dir / "quarro"), "__mount-export", os.fspath(human_project),
              target, idmap(human, users.agent)],
             f"refusing to map uid {human.uid} and gid {human.gid}: through sudo you may export "
             f"only your own (uid {least.user.uid}, gid {least.user.gid})"),
            (mount_export(least, users, human_project, target),
             f"refusing to export {human_project}: it belongs to uid {human.uid}, not to you "
             f"(uid {least.user.uid})")):
        result = sudo_as_least(least, argv)
        assert (result.returncode, result.stdout, result.stderr) == (1, "", f"quarro: {message}\n")
        assert mounts.read_mountinfo() == table
        assert not os.path.lexists(target)


def test_quarro_opencode_runs_as_the_agent(least, binaries, stand_ins, least_dir, users,
                                           agent_opencode):  # noqa: F811
    result = harness.run_as(least.user, [binaries.quarro, "opencode", "run", "x"],
                            cwd=least_dir("here"), env={"PATH": stand_ins.path})
    assert (result.returncode, result.stderr) == (0, "")
    [run] = stand_ins.runs("opencode")
    assert (run["argv"], run["uid"], run["cwd"]) == (["run", "x"], users.agent.uid,
                                                     users.agent.home)
    assert stand_ins.sudo_commands() == [["-u", "opencode-agent", "-H", "--", "opencode",
                                          "run", "x"]]


# The chat: records its pid and waits until the test creates `go` in the
# records directory, so that the test can play the agent meanwhile.
WAITING_CHAT = r"""#!/usr/bin/python3
import os, time
records = os.environ["QUARRO_TEST_RECORDS"]
with open(os.path.join(records, "chat.pid"), "w") as out:
    out.write(str(os.getpid()))
os.rename(os.path.join(records, "chat.pid"), os.path.join(records, "ready"))
deadline = time.monotonic() + 300
while not os.path.exists(os.path.join(records, "go")):
    if time.monotonic() > deadline:
        raise SystemExit(1)
    time.sleep(0.05)
"""


@contextlib.contextmanager
def waiting_chat(least, binaries, stand_ins, project, env):
    """quarro --bridge run by the human in `project`, become the waiting chat;
    gives the chat's pid (quarro's). Ends the chat on leaving, which must then
    exit 0."""
    stand_ins.bin.joinpath("opencode").unlink()
    stand_ins.add_script("opencode", WAITING_CHAT)
    env = dict(env, PATH=stand_ins.path, QUARRO_TEST_RECORDS=os.fspath(stand_ins.records))
    ready = stand_ins.records / "ready"
    chat = subprocess.Popen(processes.sudo_argv(least.user, [binaries.quarro, "--bridge"], env),
                            cwd=project, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        wait_for(lambda: ready.exists() or chat.poll() is not None, "the chat", timeout=60)
        assert ready.exists(), chat.communicate()
        yield int(ready.read_text())
    finally:
        (stand_ins.records / "go").touch()
        out, err = chat.communicate(timeout=60)
    assert chat.returncode == 0, (out, err)


@contextlib.contextmanager
def process_in(directory, user):
    """A process of `user` whose working directory is `directory`; its pid."""
    holder = subprocess.Popen(processes.sudo_argv(user, ["env", "-C", directory, "sleep", "300"]),
                              cwd="/", stdin=subprocess.DEVNULL)
    pid = None
    try:
        wait_for(lambda: holders_of(directory, user.uid), f"a process in {directory}")
        [pid] = holders_of(directory, user.uid)
        yield pid
    finally:
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
        holder.wait(30)


@pytest.fixture
def least_github(least, loopback_github):
    """The loopback github.com accepting the least-privilege human's key, with
    one repository; the key is taken off the server again afterwards."""
    client = {"QUARRO_GITHUB_CLIENT": LEAST}
    harness.run(["bash", LOOPBACK_SCRIPT, "start"], env=client, check=True)
    name = f"{OWNER}/least-{secrets.token_hex(4)}"
    try:
        bare = loopback_github.create_repo(name)
        try:
            yield name, bare, loopback_github.remote(name)
        finally:
            loopback_github.delete_repo(name)
    finally:
        harness.run(["bash", LOOPBACK_SCRIPT, "forget-client"], env=client, check=True)


@pytest.fixture
def least_gh(least_dir, least):
    """The demo's GitHub API for the human's gh; its configuration directory."""
    api = GhApi(least_dir.base)
    try:
        yield api, write_gh_config(least_dir.base / "gh", least.user, True, api.socket_path)
    finally:
        api.close()


def mcp_exchange(agent, mcp, messages):
    """The answers of quarro-mcp, run as the agent, to `messages`, by id."""
    lines = "".join(json.dumps(m) + "\n" for m in messages)
    result = harness.run_as(agent, [mcp], input=lines, cwd="/")
    assert (result.returncode, result.stderr) == (0, "")
    return {answer["id"]: answer for answer in map(json.loads, result.stdout.splitlines())}


def open_pr_messages(repo, branch):
    return [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                    "clientInfo": {"name": "least-test", "version": "0"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "resources/read",
         "params": {"uri": "quarro://exports"}},
        {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
         "params": {"name": "open_pr", "arguments": {
             "repo": repo, "branch": branch, "title": "Least privilege",
             "body": "Opened with nothing but the drop-in.\n"}}}]


def agent_commits(agent, repo, branch):
    """A commit of the agent's on a new branch in the export; its id."""
    def git(*args):
        return harness.run_as(agent, ["git", "-C", repo, "-c", "user.name=OpenCode agent",
                                      "-c", "user.email=agent@localhost", *args],
                              cwd="/", check=True).stdout.strip()
    git("switch", "-q", "-c", branch)
    harness.run_as(agent, ["tee", f"{repo}/LEAST.md"], input="Least privilege.\n", cwd="/",
                   check=True)
    git("add", "LEAST.md")
    git("commit", "-q", "-m", "Add LEAST.md")
    return git("rev-parse", "HEAD")


def holders_of(path, uid):
    """Pids of the processes of `uid` whose working directory is `path`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if (os.stat(f"/proc/{entry}").st_uid == uid
                    and os.readlink(f"/proc/{entry}/cwd") == path):
                found.append(int(entry))
        except OSError:
            continue
    return found


LAZY_NOTE = (
    "quarro: lazy-unmounted. NOTE: `umount -l` only detaches the mount from the\n"
    "quarro: namespace \u2014 any process listed above keeps the OLD, detached mount,\n"
    "quarro: including its idmap. Re-run `quarro` for a fresh export, but quit or\n"
    "quarro: restart those processes first, or the session will keep using the stale\n"
    "quarro: mount (an old idmap keeps failing file creation with EOVERFLOW).\n")


def test_the_bridge_road_and_the_busy_unmount_need_nothing_else(
        least, binaries, stand_ins, least_dir, least_github, least_gh, users, agent_roots,
        sidecar):  # noqa: F811
    full_name, bare, remote = least_github
    _, gh_dir = least_gh
    project = least_dir("project")
    make_repository(least.user, project, remote)
    target = f"{CODING}/project"
    env = {"QUARRO_BRIDGE": os.fspath(binaries.quarro_bridge), "GH_CONFIG_DIR": os.fspath(gh_dir)}
    with waiting_chat(least, binaries, stand_ins, project, env) as pid:
        # Export, bridge directories and bridge: three sudo steps, all allowed.
        assert stand_ins.sudo_commands() == [
            mount_export(least, users, project, target),
            bridge_dir(least, f"{CODING}/.bridges", 0, users.agent.gid),
            bridge_dir(least, least.bridge_dir, least.user.uid, users.agent.gid)]
        assert top_mount(target).idmapped
        for path, owner in ((least.bridge_dir.parent, 0), (least.bridge_dir, least.user.uid)):
            st = os.stat(path)
            assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (owner, users.agent.gid, 0o750)
        socket_path = least.bridge_dir / f"bridge-{pid}.sock"
        wait_for(socket_path.exists, "the bridge socket")

        # The agent commits in the export and asks for the pull request.
        branch = "feat/least-privilege"
        commit = agent_commits(users.agent, target, branch)
        answers = mcp_exchange(users.agent, binaries.quarro_mcp, open_pr_messages(target, branch))
        # The agent cannot reach the host directory (quarro exports nothing
        # it could), so the host source is not visible to it.
        assert json.loads(answers[2]["result"]["contents"][0]["text"]) == {"exports": [
            {"name": "project", "path": target, "source": None}]}
        url = f"https://github.com/{full_name}/pull/1"
        assert answers[3]["result"] == {
            "content": [{"type": "text", "text": json.dumps({"url": url}, separators=(",", ":"))}],
            "isError": False}
        assert bare_refs(bare)[f"refs/heads/{branch}"] == commit

        # A process of the human's inside the export keeps it busy: quarro
        # names it through its own program under sudo, then unmounts lazily.
        with process_in(target, least.user) as holder:
            stand_ins.clear()
            result = QuarroRunner(binaries.quarro, least.user, stand_ins)("unmount", cwd=project)
        assert result.returncode == 0, result.stderr
        assert result.stdout == (f"quarro: unmounting {target}\n"
                                 f"  pid {holder:<8} cwd  sleep 300 \n")
        assert f"quarro: {target} is busy \u2014 still referenced by:\n" in result.stderr
        assert result.stderr.endswith("quarro: falling back to a lazy unmount (umount -l)\n" +
                                      LAZY_NOTE)
        assert stand_ins.sudo_commands() == [
            unmount_export(least, target),
            [os.fspath(binaries.quarro), "__busy-holders", target],
            unmount_export(least, target, "-l")]
        assert top_mount(target) is None
    # The chat has ended: the bridge stops by itself and removes its socket.
    wait_for(lambda: not processes_mentioning(os.fspath(socket_path)), "the bridge to exit")
    assert not socket_path.exists()


# --- what the drop-in refuses ------------------------------------------------

# Outside the test's own mounts: what a wrongly allowed command would create
# there is removed again (and fails the test through machine_state).
PROBE = "/etc/quarro-least-probe"


@pytest.fixture
def least_exports(least, users, agent_roots, least_dir):
    """Through the drop-in, as quarro would: the export `victim` mounted, an
    empty mount point `app`, and both bridge directories."""
    assert not os.path.lexists(PROBE), f"{PROBE} exists already"
    try:
        yield _make_exports(least, users, least_dir)
    finally:
        if os.path.isdir(PROBE) and not os.path.islink(PROBE):
            os.rmdir(PROBE)


def _make_exports(least, users, least_dir):
    source = least_dir("victim")
    # An empty mount point, as a failed export leaves it.
    os.mkdir(f"{CODING}/app", 0o755)
    steps = [
        mount_export(least, users, source, f"{CODING}/victim"),
        bridge_dir(least, f"{CODING}/.bridges", 0, users.agent.gid),
        bridge_dir(least, least.bridge_dir, least.user.uid, users.agent.gid),
    ]
    for argv in steps:
        result = sudo_as_least(least, argv)
        assert (result.returncode, result.stderr) == (0, ""), argv
    assert top_mount(f"{CODING}/victim").idmapped
    return source


# Paths a refused command would create or change.
WATCHED = ("/etc", PROBE, "/var/lib/opencode-agent",
           "/var/lib/opencode-agent/escape", CODING, f"{CODING}/probe", f"{CODING}/app",
           f"{CODING}/victim", f"{CODING}/.bridges", f"{CODING}/worktrees", f"{CODING}/x")


def machine_state():
    """The mount table and the watched paths (mode, owner, group, inode)."""
    table = sorted((e.mount_id, e.mount_point, e.options) for e in mounts.read_mountinfo())
    paths = {}
    for path in WATCHED:
        try:
            st = os.lstat(path)
            paths[path] = (st.st_mode, st.st_uid, st.st_gid, st.st_ino)
        except FileNotFoundError:
            paths[path] = None
    loops = harness.run(["losetup", "--list", "--noheadings"]).stdout
    return table, paths, loops


def refusal(shown, runas="root"):
    """sudo's refusal of the command line `shown` to the least-privilege human."""
    return (f"Sorry, user {LEAST} is not allowed to execute '{shown}' as {runas} "
            f"on {socket.gethostname()}.\n")


def refused_message(argv, runas="root"):
    """sudo's refusal of `argv` (the program as sudo finds it)."""
    program = argv[0] if "/" in argv[0] else secure_path_lookup(argv[0])
    return refusal(" ".join([program, *argv[1:]]), runas)


# Each row: what is tried, and the sudo arguments after `sudo -n`. @H and @HG
# stand for the human's uid and gid, @A and @G for the agent's, @S for the
# export's source, @Q for the quarro program the drop-in names, @U for
# another account's uid. A third column is sudo's run-as user when not root.
IDMAP = "X-mount.idmap=u:@H:@A:1 g:@HG:@G:1"
IDS = "u:@H:@A:1 g:@HG:@G:1"
REFUSED = [
    # quarro's root step
    ("the root step on the coding root", ["@Q", "__mount-export", "@S", CODING, IDS]),
    ("the root step on the agent's home",
     ["@Q", "__mount-export", "@S", "/var/lib/opencode-agent", IDS]),
    ("the root step elsewhere", ["@Q", "__mount-export", "@S", "/etc/x", IDS]),
    ("the root step on the bridge directories",
     ["@Q", "__mount-export", "@S", f"{CODING}/.bridges", IDS]),
    ("the root step on the agent's worktrees",
     ["@Q", "__mount-export", "@S", f"{CODING}/worktrees", IDS]),
    ("the root step through '..'", ["@Q", "__mount-export", "@S", f"{CODING}/..", IDS]),
    ("the root step on '.'", ["@Q", "__mount-export", "@S", f"{CODING}/.", IDS]),
    ("the root step below an export",
     ["@Q", "__mount-export", "@S", f"{CODING}/victim/sub", IDS]),
    ("the root step with '/' as the source", ["@Q", "__mount-export", "/", f"{CODING}/app", IDS]),
    ("the root step with a relative source",
     ["@Q", "__mount-export", "etc", f"{CODING}/app", IDS]),
    ("the root step with root's ids mapped",
     ["@Q", "__mount-export", "@S", f"{CODING}/app", "u:0:@A:1 g:0:@G:1"]),
    ("the root step with a system account's ids mapped",
     ["@Q", "__mount-export", "@S", f"{CODING}/app", "u:100:@A:1 g:100:@G:1"]),
    ("the root step mapping the human to root",
     ["@Q", "__mount-export", "@S", f"{CODING}/app", "u:@H:0:1 g:@HG:0:1"]),
    ("the root step with the one-entry form",
     ["@Q", "__mount-export", "@S", f"{CODING}/app", "b:@H:@A:1"]),
    ("the root step with more than one id mapped",
     ["@Q", "__mount-export", "@S", f"{CODING}/app", "u:@H:@A:2 g:@HG:@G:1"]),
    ("the root step with an extra argument",
     ["@Q", "__mount-export", "@S", f"{CODING}/app", IDS, "/etc"]),
    ("the root step without its idmap", ["@Q", "__mount-export", "@S", f"{CODING}/app"]),
    # mount and mkdir, as quarro ran them before it had its own root step
    ("mount as quarro ran it", ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S",
                                f"{CODING}/app"]),
    ("the system mount as quarro ran it",
     ["/usr/bin/mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S", f"{CODING}/app"]),
    ("mkdir as quarro ran it", ["mkdir", "-p", "--", f"{CODING}/probe"]),
    # mount
    ("a plain bind mount, without the idmap option",
     ["mount", "--bind", "@S", f"{CODING}/app"]),
    ("the options without the idmap",
     ["mount", "-o", "bind,nosuid,nodev", "--", "@S", f"{CODING}/app"]),
    ("an option added", ["mount", "-o", f"bind,nosuid,nodev,suid,{IDMAP}", "--", "@S",
                         f"{CODING}/app"]),
    ("nosuid left out", ["mount", "-o", f"bind,nodev,{IDMAP}", "--", "@S", f"{CODING}/app"]),
    ("root's ids mapped to the agent",
     ["mount", "-o", "bind,nosuid,nodev,X-mount.idmap=u:0:@A:1 g:0:@G:1", "--", "@S",
      f"{CODING}/app"]),
    ("a system account's ids mapped",
     ["mount", "-o", "bind,nosuid,nodev,X-mount.idmap=u:100:@A:1 g:100:@G:1", "--", "@S",
      f"{CODING}/app"]),
    ("the human's ids mapped to root",
     ["mount", "-o", "bind,nosuid,nodev,X-mount.idmap=u:@H:0:1 g:@HG:0:1", "--", "@S",
      f"{CODING}/app"]),
    ("more than one id mapped",
     ["mount", "-o", "bind,nosuid,nodev,X-mount.idmap=u:@H:@A:2 g:@HG:@G:1", "--", "@S",
      f"{CODING}/app"]),
    ("elsewhere: /etc", ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S", "/etc"]),
    ("on the agent's home",
     ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S", "/var/lib/opencode-agent"]),
    ("on the coding root", ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S", CODING]),
    ("on the coding root, with a slash",
     ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S", f"{CODING}/"]),
    ("on the coding root, through '.'",
     ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S", f"{CODING}/."]),
    ("above the coding root, through '..'",
     ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S", f"{CODING}/.."]),
    ("out of the coding root, through '..'",
     ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S", f"{CODING}/../../../../etc"]),
    ("below an export", ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S",
                         f"{CODING}/victim/sub"]),
    ("on the bridge directories",
     ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S", f"{CODING}/.bridges"]),
    ("on the agent's worktrees",
     ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S", f"{CODING}/worktrees"]),
    ("'/' as the source", ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "/",
                               f"{CODING}/app"]),
    ("a relative source", ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "etc",
                           f"{CODING}/app"]),
    ("an extra argument", ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S",
                           f"{CODING}/app", "/etc"]),
    ("without '--'", ["mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "@S", f"{CODING}/app"]),
    ("a tmpfs", ["mount", "-t", "tmpfs", "none", f"{CODING}/app"]),
    ("every fstab entry", ["mount", "-a"]),
    ("a remount", ["mount", "-o", "remount,suid", f"{CODING}/victim"]),
    ("the other mount program, elsewhere",
     ["/usr/bin/mount", "-o", f"bind,nosuid,nodev,{IDMAP}", "--", "@S", "/etc"]),
    # mkdir
    ("mkdir elsewhere", ["mkdir", "-p", "--", PROBE]),
    ("mkdir through '..'", ["mkdir", "-p", "--", f"{CODING}/../escape"]),
    ("mkdir of '..'", ["mkdir", "-p", "--", f"{CODING}/.."]),
    ("mkdir of the coding root", ["mkdir", "-p", "--", CODING]),
    ("mkdir of the worktrees", ["mkdir", "-p", "--", f"{CODING}/worktrees"]),
    ("mkdir with an extra argument",
     ["mkdir", "-p", "--", f"{CODING}/probe", PROBE]),
    ("mkdir with a mode", ["mkdir", "-m", "4777", "-p", "--", f"{CODING}/probe"]),
    ("mkdir without '--'", ["mkdir", "-p", f"{CODING}/probe"]),
    ("mkdir by another path", ["/usr/bin/../bin/mkdir", "-p", "--", PROBE]),
    # umount, and quarro's own unmount step
    ("umount as quarro ran it", ["umount", "--", f"{CODING}/victim"]),
    ("umount -l as quarro ran it", ["umount", "-l", "--", f"{CODING}/victim"]),
    ("umount of the agent's home", ["umount", "-l", "--", "/var/lib/opencode-agent"]),
    ("umount of /", ["umount", "-l", "--", "/"]),
    ("umount of every mount", ["umount", "-a"]),
    ("umount recursive", ["umount", "-R", "--", f"{CODING}/victim"]),
    ("umount forced", ["umount", "-f", "--", f"{CODING}/victim"]),
    ("umount with an extra argument",
     ["umount", "-l", "--", f"{CODING}/victim", "/var/lib/opencode-agent"]),
    ("umount through '..'", ["umount", "-l", "--", f"{CODING}/victim/../victim"]),
    ("umount without '--'", ["umount", f"{CODING}/victim"]),
    ("the unmount step of the bridge directories",
     ["@Q", "__unmount-export", "-l", f"{CODING}/.bridges"]),
    ("the unmount step of the agent's worktrees",
     ["@Q", "__unmount-export", f"{CODING}/worktrees"]),
    ("the unmount step with an extra argument",
     ["@Q", "__unmount-export", "-l", f"{CODING}/victim", "/dev"]),
    ("the unmount step with another option", ["@Q", "__unmount-export", "-f", f"{CODING}/victim"]),
    # quarro's bridge directory step
    ("the bridge step with the human as the top's owner",
     ["@Q", "__bridge-dir", f"{CODING}/.bridges", "@H", "@G"]),
    ("the bridge step with another group",
     ["@Q", "__bridge-dir", f"{CODING}/.bridges", "0", "0"]),
    ("the bridge step on another human's directory as one's own",
     ["@Q", "__bridge-dir", f"{CODING}/.bridges/@U", "@H", "@G"]),
    ("the bridge step on root's bridge directory",
     ["@Q", "__bridge-dir", f"{CODING}/.bridges/0", "0", "@G"]),
    ("the bridge step giving the human the top",
     ["@Q", "__bridge-dir", f"{CODING}/.bridges/@H/..", "@H", "@G"]),
    ("the bridge step on the coding root", ["@Q", "__bridge-dir", CODING, "0", "@G"]),
    ("the bridge step elsewhere", ["@Q", "__bridge-dir", PROBE, "0", "@G"]),
    ("the bridge step with an extra argument",
     ["@Q", "__bridge-dir", f"{CODING}/.bridges", "0", "@G", PROBE]),
    ("the bridge step by the owner's name",
     ["@Q", "__bridge-dir", f"{CODING}/.bridges", "root", "@G"]),
    # install, as quarro ran it before it had its own bridge directory step
    ("install -d as quarro ran it",
     ["install", "-d", "-m", "0750", "-o", "root", "-g", "@G", f"{CODING}/.bridges"]),
    ("install -d of the bridge directory as quarro ran it",
     ["install", "-d", "-m", "0750", "-o", "@H", "-g", "@G", f"{CODING}/.bridges/@H"]),
    ("install -d with another mode",
     ["install", "-d", "-m", "0777", "-o", "root", "-g", "@G", f"{CODING}/.bridges"]),
    ("install -d with another group",
     ["install", "-d", "-m", "0750", "-o", "root", "-g", "0", f"{CODING}/.bridges"]),
    ("install -d with the human as the top's owner",
     ["install", "-d", "-m", "0750", "-o", "@H", "-g", "@G", f"{CODING}/.bridges"]),
    ("install -d of another human's directory as one's own",
     ["install", "-d", "-m", "0750", "-o", "@H", "-g", "@G", f"{CODING}/.bridges/@U"]),
    ("install -d of root's bridge directory",
     ["install", "-d", "-m", "0750", "-o", "0", "-g", "@G", f"{CODING}/.bridges/0"]),
    ("install -d elsewhere",
     ["install", "-d", "-m", "0750", "-o", "root", "-g", "@G", PROBE]),
    ("install -d with an extra argument",
     ["install", "-d", "-m", "0750", "-o", "root", "-g", "@G", f"{CODING}/.bridges",
      PROBE]),
    ("install of a set-uid file",
     ["install", "-m", "4755", "/usr/bin/id", f"{CODING}/x"]),
    # quarro itself
    ("the busy-holder scan of /", ["@Q", "__busy-holders", "/"]),
    ("the busy-holder scan of the coding root", ["@Q", "__busy-holders", CODING]),
    ("the busy-holder scan with an extra argument",
     ["@Q", "__busy-holders", f"{CODING}/victim", "x"]),
    ("quarro's default command", ["@Q"]),
    ("quarro list", ["@Q", "list"]),
    # anything else
    ("true", ["true"]),
    ("id", ["id"]),
    ("a shell command", ["sh", "-c", "id"]),
    ("id as the agent", ["-u", "opencode-agent", "id"], "opencode-agent"),
    ("a shell as the agent", ["-u", "opencode-agent", "sh"], "opencode-agent"),
    ("mkdir as another human", ["-u", "quarro-human", "mkdir", "-p", "--", f"{CODING}/probe"],
     "quarro-human"),
]


def substitute(argv, least, users, source):
    values = {"@HG": str(least.user.gid), "@H": str(least.user.uid), "@A": str(users.agent.uid),
              "@G": str(users.agent.gid), "@S": os.fspath(source),
              "@Q": os.fspath(least.bin_dir / "quarro"), "@U": str(users.other.uid)}
    out = []
    for arg in argv:
        for key, value in values.items():
            arg = arg.replace(key, value)
        out.append(arg)
    return out


@pytest.mark.parametrize("row", REFUSED, ids=[row[0] for row in REFUSED])
def test_everything_else_is_refused_and_changes_nothing(row, least, users, least_exports):
    what, argv = row[0], row[1]
    runas = row[2] if len(row) > 2 else "root"
    argv = substitute(argv, least, users, least_exports)
    before = machine_state()
    result = sudo_as_least(least, argv)
    command = argv[2:] if argv[0] == "-u" else argv
    assert (result.returncode, result.stdout) == (1, ""), what
    assert result.stderr == refused_message(command, runas), what
    assert machine_state() == before, what


# The unmount step takes any absolute path (an export the agent moved out of
# the coding root must still be removable); the step itself refuses whatever
# is not an export of the caller's own directory.
UNMOUNT_STEP_REFUSES = [
    ("the agent's home", ["@Q", "__unmount-export", "-l", "/var/lib/opencode-agent"]),
    ("elsewhere: /dev", ["@Q", "__unmount-export", "-l", "/dev"]),
    ("elsewhere, plainly: /dev", ["@Q", "__unmount-export", "/dev"]),
    ("the coding root", ["@Q", "__unmount-export", "-l", CODING]),
    ("through '..'", ["@Q", "__unmount-export", "-l", f"{CODING}/victim/../victim"]),
    ("below an export", ["@Q", "__unmount-export", "-l", f"{CODING}/victim/sub"]),
]


@pytest.mark.parametrize("row", UNMOUNT_STEP_REFUSES, ids=[r[0] for r in UNMOUNT_STEP_REFUSES])
def test_the_unmount_step_refuses_what_is_not_the_callers_export(row, least, users,
                                                                 least_exports):
    what, argv = row
    before = machine_state()
    result = sudo_as_least(least, substitute(argv, least, users, least_exports))
    assert result.returncode != 0, what
    assert result.stdout == "", what
    assert result.stderr.startswith("quarro: "), (what, result.stderr)
    assert machine_state() == before, what


@pytest.mark.parametrize("argv, message", [
    (["-s"], lambda q: refusal("/bin/bash")),
    (["-i"], lambda q: refusal("/bin/bash")),
    (["-e", "/etc/shadow"], lambda q: refusal("sudoedit /etc/shadow")),
    (["-E", "@Q", "__unmount-export", f"{CODING}/victim"],
     lambda q: "sudo: sorry, you are not allowed to preserve the environment\n"),
    (["-D", "/etc", "@Q", "__unmount-export", f"{CODING}/victim"],
     lambda q: f"sudo: you are not permitted to use the -D option with {q}\n"),
    (["-g", "root", "@Q", "__unmount-export", f"{CODING}/victim"],
     lambda q: refusal(f"{q} __unmount-export {CODING}/victim", f"{LEAST}:root")),
], ids=["shell", "login shell", "sudoedit", "keep environment", "other directory",
        "other group"])
def test_sudo_options_around_allowed_commands_are_refused(argv, message, least, users,
                                                          least_exports):
    before = machine_state()
    result = sudo_as_least(least, substitute(argv, least, users, least_exports))
    expected = message(os.fspath(least.bin_dir / "quarro"))
    assert (result.returncode, result.stdout, result.stderr) == (1, "", expected)
    assert machine_state() == before


# --- the same text split differently ----------------------------------------

def splits(text):
    """Every way to cut `text` into arguments at its spaces."""
    words = text.split(" ")
    for cuts in itertools.product((True, False), repeat=len(words) - 1):
        argv = [words[0]]
        for word, cut in zip(words[1:], cuts):
            if cut:
                argv.append(word)
            else:
                argv[-1] += " " + word
        yield argv


# Each row: the program and quarro's own arguments (which sudo allows); the
# program must refuse every other split of them and change nothing.
SPLIT = [
    ("@Q", ["__mount-export", "@S", f"{CODING}/probe", "u:@H:@A:1 g:@HG:@G:1"]),
    ("@Q", ["__unmount-export", "-l", f"{CODING}/victim"]),
    ("@Q", ["__bridge-dir", f"{CODING}/.bridges/@H", "@H", "@G"]),
    ("@Q", ["__bridge-dir", f"{CODING}/.bridges", "0", "@G"]),
    ("@Q", ["__busy-holders", f"{CODING}/victim"]),
]


@pytest.mark.parametrize("program, allowed", SPLIT,
                         ids=["mount-export", "unmount-export", "bridge directory", "top bridge directory",
                              "busy-holders"])
def test_splitting_the_allowed_arguments_gains_nothing(program, allowed, least, users,
                                                       least_exports):
    [program, *allowed] = substitute([program, *allowed], least, users, least_exports)
    gained = []
    for argv in splits(" ".join(allowed)):
        if argv == allowed:
            continue
        before = machine_state()
        result = sudo_as_least(least, [program, *argv])
        if result.stderr.startswith("Sorry, user "):
            gained.append(f"{argv!r}: refused by sudo, which should have let it through")
        elif result.returncode == 0:
            gained.append(f"{argv!r}: {program} accepted it")
        elif machine_state() != before:
            gained.append(f"{argv!r}: changed the machine")
    assert gained == []


# --- quarro vm's steps as the agent -------------------------------------------

def vm_agent_steps(home):
    ssh = f"{home}/.ssh"
    run = f"{ssh}/opencode-vm/r-1"
    return [
        (["install", "-d", "-m", "0700", ssh, f"{ssh}/opencode-vm"], None),
        (["install", "-d", "-m", "0700", run], None),
        (["install", "-m", "0600", "/dev/stdin", f"{run}/id_ed25519"], "key\n"),
        (["install", "-m", "0644", "/dev/stdin", f"{run}/known_hosts"], "hosts\n"),
        (["install", "-m", "0644", "/dev/stdin", f"{run}/status"], "id=r-1\n"),
        (["install", "-m", "0644", "/dev/stdin", f"{ssh}/opencode-vm/status"], "id=r-1\n"),
        (["install", "-m", "0600", "/dev/stdin", f"{ssh}/config"], "Host vm\n"),
        (["test", "-f", f"{ssh}/config"], None),
        (["dd", f"if={ssh}/config", "iflag=nofollow,fullblock", "bs=1048577", "count=1",
          "status=none"], None),
        (["rm", "-f", f"{ssh}/config"], None),
        (["rm", "-f", f"{ssh}/opencode-vm/status"], None),
        (["rm", "-f", f"{ssh}/opencode-vm/known_hosts"], None),
        (["rm", "-rf", "--", run], None),
    ]


def vm_refused_steps(home):
    ssh = f"{home}/.ssh"
    return [
        ["install", "-m", "0644", "/dev/stdin", f"{home}/.bashrc"],
        ["install", "-m", "0600", "/dev/stdin", f"{ssh}/authorized_keys"],
        ["install", "-m", "0755", "/dev/stdin", f"{ssh}/config"],
        ["install", "-d", "-m", "0700", f"{ssh}/opencode-vm/-r"],
        ["install", "-d", "-m", "0700", f"{ssh}/opencode-vm/../../x"],
        ["rm", "-rf", "--", f"{ssh}/opencode-vm"],
        ["rm", "-rf", "--", f"{ssh}/opencode-vm/r-1", home],
        ["rm", "-rf", "--", f"{ssh}/opencode-vm/r/../../.."],
        ["dd", "if=/etc/shadow", "iflag=nofollow,fullblock", "bs=1048577", "count=1",
         "status=none"],
        ["dd", f"if={ssh}/config", f"of={home}/.bashrc"],
        ["cat", f"{ssh}/config"],
        ["sh", "-c", "id"],
    ]


def as_agent_detached(least, agent, argv, text):
    """`sudo -n -u <agent> argv` run by the least-privilege human as quarro vm
    runs it: in a session of its own, its input in an anonymous memory file."""
    memory = os.memfd_create("input")
    try:
        os.write(memory, (text or "").encode())
        os.lseek(memory, 0, os.SEEK_SET)
        return subprocess.run(
            processes.sudo_argv(least.user, ["setsid", "-w", "sudo", "-n", "-u", agent.name, *argv]),
            stdin=memory, capture_output=True, text=True, timeout=60)
    finally:
        os.close(memory)


def test_quarro_vms_agent_steps_run_without_a_password_and_nothing_else(least, users,
                                                                         agent_roots):
    """What quarro vm runs as the agent, the way it runs it (sudo -n in a
    session of its own, without a terminal), is allowed; the same programs
    with other arguments are refused by sudo and change nothing."""
    home = users.agent.home
    for argv, text in vm_agent_steps(home):
        result = as_agent_detached(least, users.agent, argv, text)
        assert result.returncode == 0, f"{argv}: {result.stderr}"
    assert not os.path.lexists(f"{home}/.ssh/opencode-vm/r-1")
    os.makedirs(f"{home}/.ssh/opencode-vm/r-1", exist_ok=True)
    before = machine_state()
    snapshot = sorted(os.walk(home))
    for argv in vm_refused_steps(home):
        result = as_agent_detached(least, users.agent, argv, "")
        assert result.returncode == 1, f"{argv}: {result.stdout}{result.stderr}"
        assert "sudo: a password is required" in result.stderr or \
            "not allowed" in result.stderr, f"{argv}: {result.stderr}"
    assert sorted(os.walk(home)) == snapshot
    assert machine_state() == before
