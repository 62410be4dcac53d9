"""The export's root step against the agent and other local users, on real
parts: the real sudo (which records the caller in SUDO_UID and SUDO_GID), the
test accounts, real idmapped mounts in the test's private mount namespace.
The agent writes the server sidecar, owns the coding root and races; a third
user (quarro-other) tries to reach the human's files. Every refusal leaves
nothing mounted and nothing changed outside the coding root."""

import os
import pathlib
import struct
import subprocess
import tempfile

import pytest

import harness
from cli_helpers import (DOCTOR, SIDECAR, agent_server, quarro, sidecar,  # noqa: F401
                         stand_ins)
from harness import files, mounts, names
from test_cli_export import (as_agent, mounting_lines, new_mounts, root_step,
                             swapping, undo_mounts)

CODING = names.CODING_ROOT


def path_state(path):
    """What mounting on, or making something in, `path` would change."""
    st = os.lstat(path)
    return (sorted(os.listdir(path)), [e.mount_point for e in mounts.mounts_below(path)],
            st.st_mode, st.st_uid, st.st_gid, st.st_ino, st.st_mtime_ns, st.st_ctime_ns)


def assert_refused(result, message, table, coding):
    """The step said `message` (status 1) and left the mount table and the
    coding root as they were."""
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"quarro: {message}\n")
    assert mounts.read_mountinfo() == table
    assert os.listdir(coding) == []


# --- the coding root is the machine's -------------------------------------------

# Written by the agent: it owns the run directory, so it can replace the
# sidecar with a file of its own (its group is then the agent's).
_AGENT_WRITES_SIDECAR = r"""
import json, os, sys
path, root = sys.argv[1], sys.argv[2]
content = json.load(open(path))
content["projects_root"] = root
with open(path + ".new", "w") as out:
    json.dump(content, out)
os.chmod(path + ".new", 0o644)
os.rename(path + ".new", path)
"""


@pytest.mark.parametrize("root, name", [("/etc", "apt"), ("/usr/local", "bin")])
def test_a_sidecar_naming_another_coding_root_mounts_nothing(
        quarro, users, sidecar, agent_roots, human_dir, stand_ins, root, name):
    """The agent points projects_root at /etc (or /usr/local) and waits for
    the human to export a project named apt (bin): root would mount the
    agent-writable project over /etc/apt."""
    project = human_dir(name)
    as_agent(users, "/usr/bin/python3", "-c", _AGENT_WRITES_SIDECAR, SIDECAR, root)
    place = pathlib.Path(root) / name
    before, table = path_state(place), mounts.read_mountinfo()

    result = quarro(cwd=project)

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        f"quarro: the server sidecar at {SIDECAR} names the coding root {root}, but this "
        f"machine's is {CODING} \u2014 refusing to export there; set OPENCODE_AGENT_CODING_ROOT "
        f"of the agent server's service back to {CODING}\n" + DOCTOR)
    assert stand_ins.sudo_commands() == []
    # The root step, asked for that place directly, refuses it as well.
    assert_refused(root_step(quarro, users, project, place),
                   f"refusing to mount on {place}: exports go directly below the coding root "
                   f"{CODING}", table, agent_roots.coding)
    assert path_state(place) == before


@pytest.mark.parametrize("name", [names.BRIDGES, names.WORKTREES])
def test_the_root_step_never_mounts_on_a_reserved_name(quarro, users, agent_roots,
                                                       human_project, name):
    table = mounts.read_mountinfo()
    assert_refused(root_step(quarro, users, human_project, agent_roots.coding / name),
                   f"refusing to mount on {agent_roots.coding / name}: the name is reserved",
                   table, agent_roots.coding)


# --- set-uid through the export ---------------------------------------------------

def test_a_host_directory_others_can_reach_is_not_exported_and_set_uid_stays_harmless(
        quarro, users, sidecar, agent_roots, reachable_human_tmp, stand_ins):
    reachable = reachable_human_tmp
    project = pathlib.Path(files.make_dir(reachable / "project", users.human, 0o755))
    target = agent_roots.coding / "project"
    table = mounts.read_mountinfo()

    result = quarro(cwd=project)

    assert (result.returncode, result.stdout.endswith("one prompt per project)\n")) == (1, True)
    assert result.stderr == (
        f"quarro: refusing to export {project}: other users, the agent among them, can reach "
        "it by its path, where a set-uid program the agent makes in the export would run as you "
        f"\u2014 make a directory on the way private, for example: chmod 0700 {reachable}\n" +
        DOCTOR)
    assert mounts.read_mountinfo() == table
    assert os.listdir(agent_roots.coding) == []

    # Done as the message says, the export is made; the agent plants a set-uid
    # program in it, which is stored as the human's.
    os.chmod(reachable, 0o700)
    result = quarro(cwd=project)
    assert result.returncode == 0, result.stderr
    as_agent(users, "cp", "/usr/bin/id", os.fspath(target / "id"))
    as_agent(users, "chmod", "4755", os.fspath(target / "id"))
    planted = os.stat(project / "id")
    assert (planted.st_uid, planted.st_mode & 0o7777) == (users.human.uid, 0o4755)
    # Through the host path neither the agent nor a third user reaches it.
    for user in (users.agent, users.other):
        run = harness.run_as(user, [project / "id", "-u"], cwd="/")
        assert run.returncode != 0 and "Permission denied" in run.stderr, (user, run)
    # Through the export it is nosuid: the agent runs it as itself, and a
    # third user does not reach it.
    run = harness.run_as(users.agent, [target / "id", "-u"], cwd="/")
    assert (run.returncode, run.stdout) == (0, f"{users.agent.uid}\n")
    run = harness.run_as(users.other, [target / "id", "-u"], cwd="/")
    assert run.returncode != 0 and "Permission denied" in run.stderr, run


# --- the invoking human is pinned ---------------------------------------------------

def test_a_sudo_caller_may_map_only_their_own_ids_to_the_agents(quarro, users, agent_roots,
                                                               human_project):
    human, agent, other = users.human, users.agent, users.other
    table = mounts.read_mountinfo()
    for ids, message in (
            (f"u:{other.uid}:{agent.uid}:1 g:{other.gid}:{agent.gid}:1",
             f"refusing to map uid {other.uid} and gid {other.gid}: through sudo you may export "
             f"only your own (uid {human.uid}, gid {human.gid})"),
            (f"u:{human.uid}:{agent.uid}:1 g:{other.gid}:{agent.gid}:1",
             f"refusing to map uid {human.uid} and gid {other.gid}: through sudo you may export "
             f"only your own (uid {human.uid}, gid {human.gid})"),
            (f"u:{human.uid}:{other.uid}:1 g:{human.gid}:{agent.gid}:1",
             f"refusing to map to uid {other.uid}: an export shows your files as "
             f"opencode-agent's (uid {agent.uid})")):
        result = harness.run_as(human, ["sudo", "-n", quarro.binary, "__mount-export",
                                        human_project, agent_roots.coding / "project", ids],
                                cwd="/")
        assert_refused(result, message, table, agent_roots.coding)


@pytest.fixture
def others_dir(users):
    """A private directory of the third user's, in their home."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="quarro-other-", dir=users.other.home))
    os.chown(path, users.other.uid, users.other.gid)
    os.chmod(path, 0o700)
    (path / "theirs").write_text("the other user's\n")
    os.chown(path / "theirs", users.other.uid, users.other.gid)
    try:
        yield path
    finally:
        files.remove_tree(path)


def test_a_sudo_caller_may_export_only_their_own_directory(quarro, users, agent_roots,
                                                           others_dir):
    target = agent_roots.coding / others_dir.name
    before, table = path_state(others_dir), mounts.read_mountinfo()
    assert_refused(root_step(quarro, users, others_dir, target),
                   f"refusing to export {others_dir}: it belongs to uid {users.other.uid}, not "
                   f"to you (uid {users.human.uid})", table, agent_roots.coding)
    assert path_state(others_dir) == before


def test_root_itself_may_map_anyone(quarro, users, agent_roots, others_dir):
    """Without sudo's record (root in a root shell) the step maps whom root says."""
    target = agent_roots.coding / others_dir.name
    environment = {k: v for k, v in os.environ.items() if not k.startswith("SUDO_")}
    ids = (f"u:{users.other.uid}:{users.agent.uid}:1 "
           f"g:{users.other.gid}:{users.agent.gid}:1")
    result = subprocess.run([quarro.binary, "__mount-export", others_dir, target, ids],
                            env=environment, capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    [mount] = mounts.mounts_at(target)
    assert mount.idmapped and "nosuid" in mount.options and "nodev" in mount.options
    assert os.stat(target / "theirs").st_uid == users.agent.uid


# --- the mount point exchanged with a reserved name ---------------------------------

def test_the_mount_point_exchanged_with_worktrees_never_gets_the_export(
        quarro, users, sidecar, agent_roots, human_project, stand_ins):
    """The agent exchanges the mount point with `worktrees` (renameat2
    RENAME_EXCHANGE) in a tight loop while the human exports: the export lands
    at the name asked for, or the step says what happened and leaves nothing."""
    coding = agent_roots.coding
    target, worktrees = coding / "project", coding / "worktrees"
    as_agent(users, "mkdir", "--", os.fspath(target), os.fspath(worktrees))
    source_inode = os.stat(human_project).st_ino
    exchanged = (f"quarro: the mount point {target} was exchanged for another directory while "
                 "it was being mounted \u2014 unmounted it again, nothing is exported\n")

    def check(result, entries, run):
        assert [e.mount_point for e in entries] in ([], [os.fspath(target)]), (entries, result)
        if entries:
            assert result.returncode == 0, result
            assert os.stat(target).st_ino == source_inode
        else:
            # quarro ends the step's refusal by pointing at quarro doctor.
            said = exchanged + DOCTOR if run < 20 else exchanged
            assert (result.returncode, result.stderr) == (1, said), result

    with swapping(users, target, worktrees, stand_ins.records):
        for run in range(80):
            table = {e.mount_id for e in mounts.read_mountinfo()}
            result = quarro(cwd=human_project) if run < 20 else \
                root_step(quarro, users, human_project, target)
            entries = new_mounts(table)
            try:
                check(result, entries, run)
                if entries and run < 20:
                    assert result.stdout == mounting_lines(human_project, target)
            finally:
                undo_mounts(entries)
    assert mounts.mounts_below(coding, include_self=False) == []
    assert sorted(os.listdir(coding)) == ["project", "worktrees"]


# --- third users stay out -------------------------------------------------------------

def acl_letting_in(uid):
    """An access ACL (the kernel's xattr form) that lets `uid` search besides
    the permission bits rwxr-x---."""
    undefined = 0xFFFFFFFF
    entries = [(0x01, 7, undefined), (0x02, 1, uid), (0x04, 5, undefined),
               (0x10, 5, undefined), (0x20, 0, undefined)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


def open_to_others(users, coding):
    as_agent(users, "chmod", "0755", os.fspath(coding))
    return (f"quarro: refusing to mount under {CODING}: users outside the agent's group can "
            f"search it (mode 0755) and so reach into every export \u2014 fix it with: chmod "
            f"0750 {CODING} (as root or opencode-agent)\n")


def search_for_others_only(users, coding):
    as_agent(users, "chmod", "0751", os.fspath(coding))
    return (f"quarro: refusing to mount under {CODING}: users outside the agent's group can "
            f"search it (mode 0751) and so reach into every export \u2014 fix it with: chmod "
            f"0750 {CODING} (as root or opencode-agent)\n")


def an_acl_for_the_third_user(users, coding):
    try:
        os.setxattr(coding, "system.posix_acl_access", acl_letting_in(users.other.uid))
    except OSError as error:
        pytest.skip(f"no ACLs on the test's tmpfs: {error}")
    return (f"quarro: refusing to mount under {CODING}: it carries an ACL, which may let users "
            "outside the agent's group search it and reach into every export \u2014 remove it "
            f"with: setfacl -b {CODING}\n")


OPENINGS = [open_to_others, search_for_others_only, an_acl_for_the_third_user]


@pytest.mark.parametrize("opening", OPENINGS, ids=[o.__name__ for o in OPENINGS])
def test_a_coding_root_third_users_can_search_gets_no_export(
        quarro, users, sidecar, agent_roots, human_dir, stand_ins, opening):
    project = human_dir("private", 0o700)
    (project / "secret").write_text("the human's\n")
    os.chown(project / "secret", users.human.uid, users.human.gid)
    os.chmod(project / "secret", 0o600)
    message = opening(users, agent_roots.coding)
    table = mounts.read_mountinfo()

    result = quarro(cwd=project)

    assert (result.returncode, result.stderr) == (1, message + DOCTOR)
    assert mounts.read_mountinfo() == table
    assert os.listdir(agent_roots.coding) == []


def test_a_third_user_does_not_read_through_the_coding_root(quarro, users, sidecar, agent_roots,
                                                            human_dir, stand_ins):
    project = human_dir("private", 0o700)
    (project / "secret").write_text("the human's\n")
    os.chown(project / "secret", users.human.uid, users.human.gid)
    os.chmod(project / "secret", 0o600)
    target = agent_roots.coding / "private"
    result = quarro(cwd=project)
    assert result.returncode == 0, result.stderr
    for argv in (["cat", target / "secret"], ["ls", agent_roots.coding]):
        run = harness.run_as(users.other, argv, cwd="/")
        assert run.returncode != 0 and "Permission denied" in run.stderr, run
    # The agent, whose group it is, works in it.
    run = harness.run_as(users.agent, ["cat", target / "secret"], cwd="/")
    assert (run.returncode, run.stdout) == (0, "the human's\n")


# --- the bridge directories' root step ----------------------------------------------

def test_the_bridge_dir_step_makes_only_the_bridge_directories_and_the_callers_own(
        quarro, users, agent_roots):
    top = agent_roots.coding / ".bridges"
    table = mounts.read_mountinfo()

    def step(path, owner):
        return harness.run_as(users.human, ["sudo", "-n", quarro.binary, "__bridge-dir", path,
                                            str(owner), str(users.agent.gid)], cwd="/")

    layout = f"the bridge directories are {top} and {top}/<uid>, owned by that uid"
    for path, owner, message in (
            ("/etc/quarro-probe", 0, f"refusing to make /etc/quarro-probe: {layout}"),
            (agent_roots.coding / "project", users.human.uid,
             f"refusing to make {agent_roots.coding / 'project'}: {layout}"),
            (top / str(users.other.uid), users.human.uid,
             f"refusing to make {top / str(users.other.uid)}: {layout}"),
            (top, users.human.uid, f"refusing to give {top} to uid {users.human.uid}: it "
                                   "belongs to root"),
            (top / str(users.other.uid), users.other.uid,
             f"refusing to make {top / str(users.other.uid)}: through sudo you may make only "
             f"your own bridge directory (uid {users.human.uid})")):
        assert_refused(step(path, owner), message, table, agent_roots.coding)
        assert not os.path.lexists("/etc/quarro-probe")
