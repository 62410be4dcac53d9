#!/usr/bin/python3
"""quarro's demo on a throw-away local setup, for a machine where the real
services (the OpenCode agent server, github.com) are absent.

Run as root inside a private mount namespace (scripts/demo.sh starts it with
`unshare -m --propagation private`), after scripts/prepare-machine.sh and an
install of the programs:

    run_demo.py BIN_DIR      BIN_DIR holds quarro, quarro-bridge and quarro-mcp

What is real: quarro, quarro-bridge, quarro-mcp, sudo, the idmapped mount, git
over SSH (to the loopback "github.com" of scripts/loopback-github.sh) and gh.
What stands in: the agent server (agent_server.py), GitHub's API for gh
(github_api.py) and the OpenCode chat (opencode), which plays the agent.
Everything the demo makes is removed at its end, also when a step fails.
"""

import contextlib
import json
import os
import pathlib
import pwd
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

from agent_server import AgentServer
from github_api import GithubApi, write_gh_config
from proc_scan import processes_mentioning

HERE = pathlib.Path(__file__).resolve().parent
LOOPBACK = HERE.parent / "loopback-github.sh"
AGENT_HOME = "/var/lib/opencode-agent"
AGENT_RUN = "/run/opencode-agent"
CODING_ROOT = AGENT_HOME + "/coding"
HUMAN = "quarro-human"
AGENT = "opencode-agent"
LOGIN = "demo"
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class DemoError(Exception):
    pass


def step(text):
    print(f"\n==> {text}", flush=True)


def note(text):
    print(f"    {text}", flush=True)


def run(argv, *, check=True, **options):
    options.setdefault("capture_output", True)
    options.setdefault("text", True)
    options.setdefault("timeout", 300)
    result = subprocess.run([os.fspath(a) for a in argv], **options)
    if check and result.returncode != 0:
        raise DemoError(f"{' '.join(map(str, argv))} exited {result.returncode}: "
                        f"{(result.stderr or '').strip()}")
    return result


class Human:
    """The demo's human: quarro-human, carrying the agent's group as a
    supplementary group (the sidecar's group, which also owns the bridge
    directories; on a real machine the human is a member of it)."""

    def __init__(self, agent_gid, extra_env):
        entry = pwd.getpwnam(HUMAN)
        self.uid, self.gid, self.home = entry.pw_uid, entry.pw_gid, entry.pw_dir
        self.agent_gid = agent_gid
        self.env = {"HOME": self.home, "USER": HUMAN, "LOGNAME": HUMAN, "PATH": SYSTEM_PATH,
                    "LANG": "C.UTF-8"}
        self.env.update(extra_env)

    def run(self, argv, *, cwd, check=True, env=None, **options):
        environment = dict(self.env)
        environment.update(env or {})
        return run(argv, check=check, cwd=cwd, env=environment, user=self.uid, group=self.gid,
                   extra_groups=[self.agent_gid], stdin=subprocess.DEVNULL, **options)

    def git(self, repo, *args):
        return self.run(["git", "-C", repo, "-c", "user.name=Demo Human",
                         "-c", "user.email=human@example.org", *args], cwd=repo)


def in_own_mount_namespace():
    """True when this process has a mount namespace other than its parent's (the
    shell that ran unshare)."""
    return os.readlink("/proc/self/ns/mnt") != os.readlink(f"/proc/{os.getppid()}/ns/mnt")


def mount_tmpfs(cleanup, path, uid, gid):
    created = not os.path.isdir(path)
    if created:
        os.makedirs(path, 0o755)
        cleanup.callback(os.rmdir, path)
    run(["mount", "-t", "tmpfs", "-o", f"nosuid,nodev,mode=0755,uid={uid},gid={gid}",
         "tmpfs", path])
    cleanup.callback(run, ["umount", "--recursive", "--lazy", path], check=False)


def start_loopback_github(cleanup, name):
    running = run(["bash", LOOPBACK, "status"], check=False).returncode == 0
    if running:
        note("the loopback github.com is already running; the demo uses it as it is")
    else:
        note(run(["bash", LOOPBACK, "start"]).stdout.strip().splitlines()[-1])
        cleanup.callback(lambda: note(run(["bash", LOOPBACK, "stop"], check=False)
                                      .stdout.strip()))
    bare = run(["bash", LOOPBACK, "create-repo", name]).stdout.strip()
    cleanup.callback(run, ["bash", LOOPBACK, "delete-repo", name], check=False)
    return bare


def bridge_processes(socket_dir):
    """Pids of live processes whose command line names a path below socket_dir."""
    return processes_mentioning(os.fspath(socket_dir) + "/")


def stop_bridges(socket_dir):
    """Waits up to ten seconds for the bridges of the demo to stop on their own
    (they watch the chat's pid); kills what is left, by pid."""
    deadline = time.monotonic() + 10
    while bridge_processes(socket_dir) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid in bridge_processes(socket_dir):
        note(f"stopping a bridge that is still running: pid {pid}")
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, 9)


def demo(cleanup, bin_dir):
    agent = pwd.getpwnam(AGENT)
    quarro = bin_dir / "quarro"
    for program in ("quarro", "quarro-bridge", "quarro-mcp"):
        if not os.access(bin_dir / program, os.X_OK):
            raise DemoError(f"{bin_dir / program} is not installed")

    step("A throw-away agent side, in a private mount namespace")
    for path in (AGENT_HOME, AGENT_RUN):
        mount_tmpfs(cleanup, path, agent.pw_uid, agent.pw_gid)
    os.mkdir(CODING_ROOT, 0o755)
    os.chown(CODING_ROOT, agent.pw_uid, agent.pw_gid)
    cleanup.callback(stop_bridges, CODING_ROOT + "/.bridges")
    note(f"tmpfs on {AGENT_HOME} and {AGENT_RUN}; coding root {CODING_ROOT}")

    work = pathlib.Path(tempfile.mkdtemp(prefix="quarro-demo-"))
    cleanup.callback(shutil.rmtree, work, ignore_errors=True)
    os.chmod(work, 0o755)
    stand_ins = work / "bin"
    stand_ins.mkdir(mode=0o755)
    shutil.copy(HERE / "opencode", stand_ins / "opencode")
    os.chmod(stand_ins / "opencode", 0o755)

    step("A loopback github.com (a private sshd on 127.0.0.1) and a GitHub API for gh")
    name = f"hello-{secrets.token_hex(3)}"
    full_name = f"{LOGIN}/{name}"
    bare = start_loopback_github(cleanup, full_name)
    remote = f"git@github.com:{full_name}.git"
    note(f"repository {remote} (on this machine: {bare})")
    api = GithubApi(os.fspath(work / "api.sock"), LOGIN)
    cleanup.callback(api.close)

    step("A stand-in OpenCode agent server and its sidecar")
    server = AgentServer()
    cleanup.callback(server.close)
    sidecar = pathlib.Path(AGENT_RUN) / "server.json"
    sidecar.write_text(json.dumps({"url": server.url, "password": server.password,
                                   "projects_root": CODING_ROOT, "pid": os.getpid()}))
    os.chown(sidecar, 0, agent.pw_gid)
    os.chmod(sidecar, 0o640)
    note(f"agent server {server.url}; sidecar {sidecar}")

    # The human's gh configuration and gh's own state live in the work directory.
    human_files = work / "human"
    human_files.mkdir(mode=0o700)
    human = Human(agent.pw_gid, {
        "GH_CONFIG_DIR": os.fspath(human_files / "gh"),
        "XDG_STATE_HOME": os.fspath(human_files / "state"),
        "XDG_CACHE_HOME": os.fspath(human_files / "cache"),
        "XDG_DATA_HOME": os.fspath(human_files / "data")})
    (human_files / "gh").mkdir(mode=0o700)
    write_gh_config(human_files / "gh", api.socket_path, LOGIN)
    for path in [human_files, *human_files.rglob("*")]:
        os.chown(path, human.uid, human.gid)

    step(f"The human ({HUMAN}) has a repository whose origin is {remote}")
    home_dir = pathlib.Path(tempfile.mkdtemp(prefix="quarro-demo-", dir=human.home))
    cleanup.callback(shutil.rmtree, home_dir, ignore_errors=True)
    os.chown(home_dir, human.uid, human.gid)
    os.chmod(home_dir, 0o755)  # like a home directory: the agent may resolve the source
    repo = home_dir / name
    human.run(["mkdir", repo], cwd=home_dir)
    human.git(repo, "init", "-q", "-b", "main")
    (repo / "README.md").write_text("# hello\n")
    os.chown(repo / "README.md", human.uid, human.gid)
    human.git(repo, "add", "README.md")
    human.git(repo, "commit", "-q", "-m", "First commit")
    human.git(repo, "remote", "add", "origin", remote)
    human.git(repo, "push", "-q", "-u", "origin", "main")
    human.git(repo, "remote", "set-head", "origin", "main")
    note(f"{repo}: main pushed to origin")

    step("quarro --bridge: export the repository, start the bridge, open the chat")
    note("(the chat is a stand-in that plays the agent; the real one needs a model)")
    chat = human.run([quarro, "--bridge"], cwd=repo, check=False, capture_output=False, env={
        "PATH": f"{stand_ins}:{SYSTEM_PATH}",
        "QUARRO_BRIDGE": os.fspath(bin_dir / "quarro-bridge"),
        "QUARRO_DEMO_MCP": os.fspath(bin_dir / "quarro-mcp"),
        "QUARRO_DEMO_AGENT": AGENT})
    bridge_dir = pathlib.Path(CODING_ROOT) / ".bridges" / str(human.uid)
    stop_bridges(os.fspath(bridge_dir))
    if chat.returncode != 0:
        raise DemoError(f"the chat ended with status {chat.returncode}")
    note("the chat has ended; its bridge has stopped:")
    for line in (bridge_dir / "bridge.log").read_text().splitlines():
        note(f"  bridge.log: {line}")
    for line in (bridge_dir / "audit.log").read_text().splitlines():
        note(f"  audit.log: {line}")

    step("What reached the loopback github.com")
    refs = run(["git", "-c", "safe.directory=*", "--git-dir", bare, "for-each-ref",
                "--format=%(refname:short) %(objectname:short) %(subject)"]).stdout
    for line in refs.splitlines():
        note(line)
    for pull in api.pulls:
        note(f"pull request {pull.url}: {pull.head} -> {pull.base}: {pull.title}")
    if not api.pulls:
        raise DemoError("no pull request was opened")

    step("quarro list")
    listing = human.run([quarro, "list"], cwd=repo)
    print(listing.stdout, end="", flush=True)

    step("quarro unmount")
    unmount = human.run([quarro, "unmount"], cwd=repo)
    print(unmount.stdout, end="", flush=True)
    print(unmount.stderr, end="", flush=True)

    step("Cleaning up")


def main(argv):
    if len(argv) != 2:
        print("usage: run_demo.py BIN_DIR", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("run_demo.py: run as root", file=sys.stderr)
        return 1
    if not in_own_mount_namespace():
        print("run_demo.py: run inside a private mount namespace "
              "(unshare -m --propagation private)", file=sys.stderr)
        return 1
    try:
        with contextlib.ExitStack() as cleanup:
            demo(cleanup, pathlib.Path(argv[1]))
    except (DemoError, OSError, subprocess.SubprocessError) as error:
        print(f"\nrun_demo.py: error: {error}", file=sys.stderr, flush=True)
        return 1
    note("nothing of the demo is left")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
