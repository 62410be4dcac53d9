"""`quarro doctor` on real parts, run as the test human: the agent account and
its group, sudo and its rules, the coding root, curl, git, setsid, the real
OpenCode CLI, the bridge program as built. Stand-ins: the agent server (the
small HTTP server of cli_helpers, which checks basic authentication) and gh,
whose login would need the GitHub API.

A world where everything is right gives exit 0 and no FAIL; then each
precondition is broken on its own and the doctor names it with its fix. A run
changes nothing and runs sudo only to list rules."""

import contextlib
import http.server
import json
import os
import pathlib
import re
import socket
import socketserver
import threading

import pytest

import harness
from harness import mounts
from cli_helpers import (SIDECAR, SYSTEM_PATH, agent_server, quarro, sidecar,  # noqa: F401
                         stand_ins, write_sidecar)

SUDOERS = pathlib.Path("/etc/sudoers.d") / "quarro-human"
GROUP_FILES = [pathlib.Path("/etc/group"), pathlib.Path("/etc/gshadow")]
SECRET_TOKEN = "gho_doctorTestTokenNeverShown"

# gh's login needs the GitHub API: a stand-in whose `auth status` succeeds
# when its marker file exists, printing a token as a careless gh might.
GH_STAND_IN = r'''#!/usr/bin/python3
import os, sys
if sys.argv[1:3] == ["auth", "status"]:
    print("github.com\n  Logged in\n  Token: @TOKEN@")
    sys.exit(0 if os.path.exists(@MARKER@) else 1)
sys.exit(0)
'''

LINE = re.compile(r"^(ok|warn|FAIL) +([^:]+): (.*)$")


def parse_text(text):
    """{name: (status, detail, fix or None)} from the text report."""
    checks, last = {}, None
    for line in text.splitlines():
        match = LINE.match(line)
        if match:
            last = match.group(2)
            checks[last] = (match.group(1), match.group(3), None)
        elif line.startswith("     fix: "):
            status, detail, _ = checks[last]
            checks[last] = (status, detail, line[len("     fix: "):])
    return checks


class World:
    """A project and the environment of a doctor run in which everything is
    right; tests break one thing at a time."""

    def __init__(self, quarro, stand_ins, binaries, project, server):
        self.quarro = quarro
        self.stand_ins = stand_ins
        self.project = project
        self.server = server
        self.logged_in = stand_ins.root / "gh-logged-in"
        self.logged_in.write_text("")
        (stand_ins.bin / "opencode").unlink()  # the real OpenCode CLI, on PATH
        stand_ins.add_script("gh", GH_STAND_IN.replace("@TOKEN@", SECRET_TOKEN)
                             .replace("@MARKER@", repr(str(self.logged_in))))
        self.env = {"QUARRO_BRIDGE": str(binaries.quarro_bridge)}
        self.path = stand_ins.path

    def run(self, *args, cwd=None):
        result = self.quarro("doctor", *args, cwd=cwd or self.project, env=self.env,
                             path=self.path)
        for secret in (self.server.password, SECRET_TOKEN):
            assert secret not in result.stdout + result.stderr
        for argv in self.stand_ins.sudo_commands():
            assert argv[:2] == ["-n", "-l"], argv
        return result

    def checks(self, cwd=None):
        result = self.run(cwd=cwd)
        assert result.stderr == ""
        return result.returncode, parse_text(result.stdout)


@pytest.fixture
def world(quarro, stand_ins, binaries, users, human_dir, sidecar, agent_server, run_as):
    project = human_dir("project")
    init_repository(run_as, users, project)
    return World(quarro, stand_ins, binaries, project, agent_server)


def init_repository(run_as, users, project):
    for argv in (["git", "init", "-q", str(project)],
                 ["git", "-C", str(project), "remote", "add", "origin",
                  "git@github.com:octo/app.git"]):
        run_as(users.human, argv, check=True)


def assert_all_right(status, checks):
    problems = {name: c for name, c in checks.items()
                if c[0] != "ok" and name not in VM_CHECKS}
    assert problems == {}
    assert status == 0


VM_CHECKS = {"libvirt", "kvm", "passt", "guest image"}
EXPECTED_NAMES = {"agent account", "agent group", "server sidecar", "agent server", "coding root",
                  "sudo", "idmapped mounts", "project privacy", "git origin", "origin record",
                  "bridge program", "setsid", "git", "gh", "ssh", "gh login", "opencode",
                  *VM_CHECKS}


def snapshot(*roots):
    """Every file below the roots with its type, owner, mode, size, times and
    content, and the mount table: what a run must not change."""
    state = {}
    for root in roots:
        for directory, names, files in os.walk(root):
            for name in [".", *names, *files]:
                path = os.path.join(directory, name)
                st = os.lstat(path)
                content = None
                if os.path.isfile(path) and not os.path.islink(path):
                    content = pathlib.Path(path).read_bytes()
                state[path] = (st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns,
                               st.st_ctime_ns, content)
    state["mounts"] = sorted((e.mount_id, e.mount_point) for e in mounts.read_mountinfo())
    for path in (SUDOERS, *GROUP_FILES):
        state[str(path)] = path.read_bytes()
    return state


def test_a_world_where_everything_is_right_is_all_ok_and_unchanged(world, agent_roots):
    before = snapshot(world.project, agent_roots.run, agent_roots.home)
    status, checks = world.checks()
    after = snapshot(world.project, agent_roots.run, agent_roots.home)
    assert set(checks) == EXPECTED_NAMES
    assert_all_right(status, checks)
    assert before == after
    assert checks["agent server"][1].endswith("demands the password")
    assert checks["opencode"][1].endswith("opencode attach <url> --dir <path>")
    assert checks["origin record"][1].startswith("none yet")
    assert checks["sudo"][1].endswith("without a password")


def test_json_is_one_document_that_matches_the_text(world):
    text = world.run()
    result = world.run("--json")
    assert result.stderr == ""
    document = json.loads(result.stdout)
    assert document["ok"] is (result.returncode == 0)
    from_json = {c["name"]: (c["status"], c["detail"], c["fix"]) for c in document["checks"]}
    assert from_json == parse_text(text.stdout)
    assert result.returncode == text.returncode


@contextlib.contextmanager
def restored(*paths):
    """Puts the files' bytes back in place (same inode, owner and mode)."""
    saved = {path: path.read_bytes() for path in paths}
    try:
        yield
    finally:
        for path, content in saved.items():
            with open(path, "r+b") as f:
                f.write(content)
                f.truncate()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def server_without_password():
    """An agent server that answers 200 to everyone."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

        def log_message(self, *args):
            pass

    httpd = socketserver.TCPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{httpd.server_address[1]}"
    finally:
        httpd.shutdown()
        httpd.server_close()
        thread.join()


def rewrite_sidecar(world, users, **changes):
    content = {"url": world.server.url, "password": world.server.password,
               "projects_root": "/var/lib/opencode-agent/coding", **changes}
    write_sidecar(content, users.agent.gid)


# Each case breaks one precondition (a context manager given the world and the
# test accounts) and names the line it must produce: status, the start of the
# detail and a part of the fix.
@contextlib.contextmanager
def no_sidecar(world, users, **_):
    os.unlink(SIDECAR)
    yield


@contextlib.contextmanager
def unreadable_sidecar(world, users, **_):
    os.chmod(SIDECAR, 0o600)
    yield


@contextlib.contextmanager
def server_down(world, users, **_):
    rewrite_sidecar(world, users, url=f"http://127.0.0.1:{free_port()}")
    yield


@contextlib.contextmanager
def no_password(world, users, **_):
    with server_without_password() as url:
        rewrite_sidecar(world, users, url=url)
        yield


@contextlib.contextmanager
def out_of_the_group(world, users, **_):
    with restored(*GROUP_FILES):
        harness.run(["gpasswd", "-d", users.human.name, users.agent.name], check=True)
        yield


@contextlib.contextmanager
def no_sudo_rule(world, users, **_):
    with restored(SUDOERS):
        SUDOERS.write_text(f"{users.human.name} ALL=(root) NOPASSWD: /bin/true\n")
        yield


@contextlib.contextmanager
def no_sudo_at_all(world, users, **_):
    with restored(SUDOERS):
        SUDOERS.write_text("# nothing for the test human\n")
        yield


@contextlib.contextmanager
def reachable_project(world, users, reachable_human_tmp, run_as, **_):
    project = reachable_human_tmp / "project"
    project.mkdir()
    os.chown(project, users.human.uid, users.human.gid)
    init_repository(run_as, users, project)
    world.project = project
    yield


@contextlib.contextmanager
def no_origin(world, users, run_as, **_):
    run_as(users.human, ["git", "-C", str(world.project), "remote", "remove", "origin"],
           check=True)
    yield


@contextlib.contextmanager
def gh_logged_out(world, users, **_):
    world.logged_in.unlink()
    yield


@contextlib.contextmanager
def bridge_missing(world, users, **_):
    world.env["QUARRO_BRIDGE"] = "/nonexistent/quarro-bridge"
    yield


@contextlib.contextmanager
def opencode_missing(world, users, **_):
    # The real CLI lives in /usr/local/bin: a PATH without it.
    world.path = f"{world.stand_ins.bin}:/usr/sbin:/usr/bin:/sbin:/bin"
    yield


CASES = [
    (no_sidecar, "server sidecar", "FAIL", "no server sidecar at " + SIDECAR,
     "sudo systemctl start opencode-agent", 1),
    (unreadable_sidecar, "server sidecar", "FAIL", SIDECAR + " is not readable by you",
     "usermod -aG opencode-agent", 1),
    (server_down, "agent server", "FAIL", "no answer at http://127.0.0.1:",
     "sudo systemctl restart opencode-agent", 1),
    (no_password, "agent server", "FAIL", "the agent server has no password",
     "OPENCODE_SERVER_PASSWORD", 1),
    (out_of_the_group, "agent group", "FAIL", "you are not in the agent's group",
     "sudo usermod -aG opencode-agent quarro-human, then log in again", 1),
    (no_sudo_rule, "sudo", "FAIL", "sudo does not allow the root steps __mount-export, "
     "__unmount-export, __bridge-dir, __busy-holders", "sudo visudo -f /etc/sudoers.d/quarro", 1),
    # sudo wants a password before it says that there is no rule at all.
    (no_sudo_at_all, "sudo", "warn", "sudo asks for a password even to list your rules",
     "check with `sudo -l`", 0),
    (reachable_project, "project privacy", "FAIL", "refusing to export /tmp/quarro-test-",
     "chmod 0700 /tmp/quarro-test-", 1),
    (no_origin, "git origin", "warn", "the repository has no origin",
     "git remote add origin git@github.com:", 0),
    (gh_logged_out, "gh login", "FAIL", "gh has no working login for github.com",
     "gh auth login --hostname github.com", 1),
    (bridge_missing, "bridge program", "FAIL", "/nonexistent/quarro-bridge not found",
     "QUARRO_BRIDGE", 1),
    (opencode_missing, "opencode", "FAIL", "the OpenCode CLI is not installed for you",
     "npm install -g opencode-ai", 1),
]


@pytest.mark.parametrize("breakage, name, status, detail, fix, exit_status", CASES,
                         ids=[case[0].__name__ for case in CASES])
def test_each_broken_precondition_is_named_with_its_fix(world, users, reachable_human_tmp,
                                                        run_as, breakage, name, status, detail,
                                                        fix, exit_status):
    with breakage(world, users, reachable_human_tmp=reachable_human_tmp, run_as=run_as):
        result_status, checks = world.checks()
        json_result = world.run("--json")
    line_status, line_detail, line_fix = checks[name]
    assert (line_status, result_status) == (status, exit_status)
    assert line_detail.startswith(detail), line_detail
    assert fix in line_fix
    document = json.loads(json_result.stdout)
    assert {c["name"]: (c["status"], c["detail"], c["fix"])
            for c in document["checks"]} == checks
    # Only what follows from the broken precondition fails.
    follows = {"agent server", "coding root"} if name in ("server sidecar", "agent group") else set()
    others = {n: c for n, c in checks.items()
              if c[0] == "FAIL" and n != name and n not in follows}
    assert others == {}


def test_without_a_sidecar_and_without_sudo_rights_it_names_both(world, users):
    with no_sidecar(world, users), no_sudo_at_all(world, users):
        status, checks = world.checks()
    assert status == 1
    assert checks["server sidecar"][0] == "FAIL"
    assert checks["sudo"][0] == "warn"


def test_usage_errors_exit_2(world):
    result = world.quarro("doctor", "--yaml", cwd=world.project, path=world.path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "quarro: `quarro doctor` takes only `--json`\n"
