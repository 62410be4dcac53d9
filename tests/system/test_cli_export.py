"""The default command, `quarro` and `quarro --bridge`, on real parts: run as the
test human in a private mount namespace, it mounts through the real sudo and
its own root step (idmapped bind mounts), probes the agent server stand-in with
the real curl and becomes the OpenCode CLI stand-in (the real chat needs a
model). The stand-in records its argv, environment and pid; a logging `sudo`
in front of the real one records every privileged command. The agent, the
attacker, plants and swaps symbolic links in the coding root and inside an
export while the human exports: nothing is ever mounted through a link."""

import contextlib
import json
import os
import pathlib
import stat
import subprocess
import tempfile

import pytest

import harness
from cli_helpers import (DOCTOR, agent_server, mount_points_below, quarro, sidecar,  # noqa: F401
                         stand_ins)
from harness import files, mounts, names, processes
from road_helpers import wait_for


def export_suffix(path):
    import hashlib
    return "-" + hashlib.sha256(os.fsencode(path)).hexdigest()[:8]


def idmap(users):
    return f"u:{users.human.uid}:{users.agent.uid}:1 g:{users.human.gid}:{users.agent.gid}:1"


def mount_step(quarro, users, host, target):
    """The one sudo command of an export: quarro's own root step."""
    return [os.fspath(quarro.binary), "__mount-export", os.fspath(host), os.fspath(target),
            idmap(users)]


def mounting_lines(host, target):
    return (f"quarro: mounting {host} for the agent (sudo \u2014 one prompt per project)\n"
            f"quarro: mounted: {target}\n")


def test_first_export_mounts_idmapped_and_becomes_the_chat(
        quarro, users, sidecar, agent_server, agent_roots, human_project, stand_ins):
    target = agent_roots.coding / "project"
    (human_project / "notes.txt").write_text("x")
    os.chown(human_project / "notes.txt", users.human.uid, users.human.gid)

    result = quarro(cwd=human_project, env={"QUARRO_CLI_TEST_VARIABLE": "kept"})

    assert result.returncode == 0, result.stderr
    assert result.stdout == mounting_lines(human_project, target)
    assert result.stderr == ""
    assert stand_ins.sudo_commands() == [mount_step(quarro, users, human_project, target)]
    [mount] = harness.mounts.mounts_at(target)
    assert mount.idmapped
    assert "nosuid" in mount.options and "nodev" in mount.options
    # The human's file shows as the agent's through the export.
    assert os.stat(target / "notes.txt").st_uid == users.agent.uid
    assert os.stat(target / "notes.txt").st_gid == users.agent.gid
    # The chat: the OpenCode CLI as the human, attached to the server, with the
    # export as its project, in quarro's own process.
    [chat] = stand_ins.runs("opencode")
    assert chat["argv"] == ["attach", agent_server.url, "--dir", str(target)]
    assert chat["pid"] == quarro.last_pid()
    assert chat["uid"] == users.human.uid
    assert chat["password"] == agent_server.password
    assert chat["username"] == "opencode"
    assert chat["marker"] == "kept"
    assert chat["cwd"] == str(human_project)


def test_second_run_finds_the_export_and_runs_no_sudo(quarro, sidecar, agent_roots,
                                                      human_project, stand_ins):
    target = agent_roots.coding / "project"
    assert quarro(cwd=human_project).returncode == 0
    stand_ins.clear()

    result = quarro(cwd=human_project)

    assert result.returncode == 0, result.stderr
    assert result.stdout == f"quarro: already mounted: {target}\n"
    assert stand_ins.sudo_commands() == []
    assert len(harness.mounts.mounts_at(target)) == 1
    assert [r["argv"][-1] for r in stand_ins.runs("opencode")] == [str(target)]


def test_a_symlinked_working_directory_is_exported_by_its_canonical_path(
        quarro, users, sidecar, agent_roots, human_project, human_tmp, stand_ins):
    link = human_tmp / "via-link"
    os.symlink(human_project, link)
    result = quarro(cwd=link)
    assert result.returncode == 0, result.stderr
    assert result.stdout == mounting_lines(human_project, agent_roots.coding / "project")


def test_two_projects_with_one_name_share_it_first_come_first_served(
        quarro, sidecar, agent_roots, human_dir, stand_ins):
    first = human_dir("a")
    second = human_dir("b")
    for parent in (first, second):
        (parent / "app").mkdir()
        shutil_chown(parent / "app", parent)
    first_app, second_app = first / "app", second / "app"

    assert quarro(cwd=first_app).returncode == 0
    result = quarro(cwd=second_app)

    suffixed = agent_roots.coding / ("app" + export_suffix(second_app))
    assert result.returncode == 0, result.stderr
    assert result.stdout == mounting_lines(second_app, suffixed)
    assert mount_points_below(agent_roots.coding) == [str(agent_roots.coding / "app"),
                                                      str(suffixed)]
    # Each directory keeps its own export on later runs.
    again = quarro(cwd=second_app)
    assert (again.stdout, again.stderr) == (f"quarro: already mounted: {suffixed}\n", "")
    again = quarro(cwd=first_app)
    assert (again.stdout, again.stderr) == (
        f"quarro: already mounted: {agent_roots.coding / 'app'}\n", "")


def shutil_chown(path, like):
    st = os.stat(like)
    os.chown(path, st.st_uid, st.st_gid)


@pytest.mark.parametrize("name", [names.BRIDGES, names.WORKTREES])
def test_reserved_names_always_carry_the_suffix(quarro, sidecar, agent_roots, human_dir,
                                                sudo_idmap_mount, human_tmp, name, stand_ins):
    project = human_dir(name)
    suffixed = agent_roots.coding / (name + export_suffix(project))
    result = quarro(cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.stdout == mounting_lines(project, suffixed)
    assert not os.path.exists(agent_roots.coding / name)


def test_a_reserved_name_that_is_taken_gets_the_suffix_twice(
        quarro, sidecar, agent_roots, human_dir, sudo_idmap_mount):
    project = human_dir(".bridges")
    squatter = human_dir("squatter")
    once = agent_roots.coding / (".bridges" + export_suffix(project))
    sudo_idmap_mount(squatter, once)
    result = quarro(cwd=project)
    twice = pathlib.Path(str(once) + export_suffix(project))
    assert result.returncode == 0, result.stderr
    assert result.stdout == mounting_lines(project, twice)


def test_a_host_path_that_is_not_utf8_is_exported_and_found_again(
        quarro, sidecar, agent_roots, human_tmp, users, stand_ins):
    """One odd name in the mount table must not hide the mounts: the second run
    finds the export by the raw bytes of its mount point."""
    project = os.path.join(os.fsencode(human_tmp), b"caf\xe9")
    os.mkdir(project)
    os.chown(project, users.human.uid, users.human.gid)
    target = os.path.join(os.fsencode(agent_roots.coding), b"caf\xe9")
    shown_host = f"{human_tmp}/caf\\xe9"

    first = quarro(cwd=project)
    assert first.returncode == 0, first.stderr
    assert first.stdout == mounting_lines(
        shown_host, f"{agent_roots.coding}/caf\\xe9")
    assert [r["argv"][-1] for r in stand_ins.runs("opencode")] == [os.fsdecode(target)]
    stand_ins.clear()

    second = quarro(cwd=project)
    assert second.returncode == 0, second.stderr
    assert second.stdout == f"quarro: already mounted: {agent_roots.coding}/caf\\xe9\n"
    assert stand_ins.sudo_commands() == []


def test_an_odd_mount_elsewhere_does_not_hide_the_export(
        quarro, sidecar, agent_roots, human_project, human_tmp, stand_ins):
    odd = os.path.join(os.fsencode(human_tmp), b"odd-\xff\xfe")
    os.mkdir(odd)
    harness.mount_tmpfs(odd)
    try:
        assert quarro(cwd=human_project).returncode == 0
        stand_ins.clear()
        result = quarro(cwd=human_project)
        assert result.stdout == f"quarro: already mounted: {agent_roots.coding / 'project'}\n"
        assert stand_ins.sudo_commands() == []
        assert len(harness.mounts.mounts_at(agent_roots.coding / "project")) == 1
    finally:
        harness.unmount_lazily(odd)


# Logs its arguments like the sudo logger; asked for quarro's root step, it
# makes a plain bind mount (no id mapping) instead, so that quarro's check of
# the mount table after the step is what stands between the agent and the
# human's own ids.
_PLAIN_BIND_SUDO = r'''#!/usr/bin/python3
import json, os, subprocess, sys
with open(os.path.join(@RECORDS@, "sudo"), "a") as out:
    out.write(json.dumps(sys.argv[1:]) + "\n")
if sys.argv[2:3] == ["__mount-export"]:
    source, target = sys.argv[3], sys.argv[4]
    subprocess.run(["/usr/bin/sudo", "-n", "mkdir", "-p", "--", target], check=True)
    os.execv("/usr/bin/sudo", ["sudo", "-n", "mount", "--bind", "--", source, target])
os.execv("/usr/bin/sudo", ["sudo"] + sys.argv[1:])
'''


def test_a_mount_that_is_not_idmapped_is_undone_and_no_chat_opens(
        quarro, users, sidecar, agent_roots, human_project, stand_ins):
    stand_ins.add_script("sudo", _PLAIN_BIND_SUDO.replace("@RECORDS@",
                                                          repr(str(stand_ins.records))))
    target = agent_roots.coding / "project"
    result = quarro(cwd=human_project)
    assert result.returncode == 1
    assert result.stdout == f"quarro: mounting {human_project} for the agent (sudo \u2014 one " \
                            "prompt per project)\n"
    assert result.stderr == (f"quarro: {target} shows no idmapped mount after the root step "
                             "made one: something changed it meanwhile \u2014 unmounted it "
                             "again\n")
    assert stand_ins.sudo_commands() == [mount_step(quarro, users, human_project, target),
                                         [str(quarro.binary), "__unmount-export", str(target)]]
    assert harness.mounts.mounts_at(target) == []
    assert stand_ins.runs("opencode") == []


def test_the_bridge_flag_still_opens_the_chat(quarro, sidecar, agent_roots, human_project,
                                              stand_ins):
    result = quarro("--bridge", cwd=human_project)
    # Whatever becomes of the bridge, the chat opens (no bridge program is
    # installed here; its launch is tested with the bridge).
    assert result.returncode == 0, result.stderr
    assert result.stdout == mounting_lines(human_project, agent_roots.coding / "project")
    assert all(line.endswith("open_pr disabled") for line in result.stderr.splitlines())
    [chat] = stand_ins.runs("opencode")
    assert chat["pid"] == quarro.last_pid()


def test_the_chat_that_cannot_start_is_reported_and_the_export_stays(
        quarro, sidecar, agent_roots, human_project, stand_ins):
    # No opencode anywhere on PATH (the machine's own is in /usr/local/bin).
    directory = path_with(stand_ins, "no-opencode", "sudo", "curl", "id", "git")
    result = quarro(cwd=human_project, path=str(directory))
    assert result.returncode == 127
    assert result.stderr == "quarro: could not run opencode: No such file or directory (os error 2)\n"
    assert mount_points_below(agent_roots.coding) == [str(agent_roots.coding / "project")]


def test_the_chats_status_is_the_commands_status(quarro, sidecar, human_project):
    result = quarro(cwd=human_project, env={"QUARRO_STAND_IN_STATUS": "42"})
    assert result.returncode == 42


# --- privileged steps ----------------------------------------------------------

def test_a_failing_root_step_passes_its_status_and_words_through(quarro, users, sidecar,
                                                                 agent_roots, human_project,
                                                                 stand_ins):
    as_agent(users, "chmod", "0755", os.fspath(agent_roots.coding))
    result = quarro(cwd=human_project)
    assert result.returncode == 1
    assert result.stdout.endswith("one prompt per project)\n")
    assert result.stderr == (
        f"quarro: refusing to mount under {agent_roots.coding}: users outside the agent's group "
        "can search it (mode 0755) and so reach into every export \u2014 fix it with: chmod "
        f"0750 {agent_roots.coding} (as root or opencode-agent)\n" + DOCTOR)
    assert stand_ins.sudo_commands() == [
        mount_step(quarro, users, human_project, agent_roots.coding / "project")]


def test_a_failing_step_status_is_passed_through_unchanged(quarro, sidecar, human_project,
                                                           stand_ins):
    stand_ins.add_script("sudo", "#!/bin/sh\nexit 5\n")
    result = quarro(cwd=human_project)
    assert (result.returncode, result.stderr) == (5, DOCTOR)


def test_a_step_killed_by_a_signal_gives_status_1(quarro, sidecar, human_project, stand_ins):
    stand_ins.add_script("sudo", "#!/bin/sh\nkill -TERM $$\n")
    result = quarro(cwd=human_project)
    assert (result.returncode, result.stderr) == (1, DOCTOR)


def test_without_sudo_the_step_cannot_run(quarro, sidecar, human_project, stand_ins):
    os.unlink(stand_ins.bin / "sudo")
    no_sudo = stand_ins.root / "no-sudo"
    no_sudo.mkdir()
    os.chmod(no_sudo, 0o755)
    os.symlink("/usr/bin/id", no_sudo / "id")
    result = quarro(cwd=human_project, path=str(no_sudo))
    assert result.returncode == 127
    assert result.stderr == ("quarro: could not run sudo: No such file or directory (os error 2)\n" +
                             DOCTOR)


def test_an_unresolvable_current_directory(binaries, users, sidecar, human_tmp):
    gone = human_tmp / "gone"
    gone.mkdir()
    os.chown(gone, users.human.uid, users.human.gid)
    result = harness.run_as(users.human, [
        "/usr/bin/python3", "-c",
        "import os, sys; os.chdir(sys.argv[1]); os.rmdir(sys.argv[1]); "
        "os.execv(sys.argv[2], sys.argv[2:])", gone, binaries.quarro])
    assert result.returncode == 1
    assert result.stderr == ("quarro: could not resolve the current directory: "
                             "No such file or directory (os error 2)\n")


# --- the agent uid -------------------------------------------------------------

def path_with(stand_ins, name, *links):
    directory = stand_ins.root / name
    directory.mkdir()
    os.chmod(directory, 0o755)
    for link in links:
        os.symlink(stand_ins.bin / link if (stand_ins.bin / link).exists()
                   else f"/usr/bin/{link}", directory / link)
    return directory


def test_without_id_the_uid_comes_from_etc_passwd(quarro, users, sidecar, human_project,
                                                  stand_ins):
    directory = path_with(stand_ins, "no-id", "sudo", "curl", "opencode", "git")
    result = quarro(cwd=human_project, path=str(directory))
    assert result.returncode == 0, result.stderr
    assert stand_ins.sudo_commands()[0][4] == idmap(users)


@pytest.mark.parametrize("script, message", [
    ("#!/bin/sh\necho \"id: \u2018opencode-agent\u2019: no such user\" >&2\nexit 1\n",
     "id: \u2018opencode-agent\u2019: no such user\n"),
    ("#!/bin/sh\nprintf 'partial' >&2\nexit 3\n", "partial"),
    ("#!/bin/sh\nexit 1\n", "quarro: could not resolve the uid of opencode-agent\n"),
    ("#!/bin/sh\necho abc\n", "quarro: could not parse the uid of opencode-agent\n"),
    ("#!/bin/sh\necho -1\n", "quarro: could not parse the uid of opencode-agent\n"),
    ("#!/bin/sh\necho 4294967296\n", "quarro: could not parse the uid of opencode-agent\n"),
])
def test_how_a_failing_id_is_reported(quarro, sidecar, human_project, stand_ins, script,
                                      message):
    stand_ins.add_script("id", script)
    result = quarro(cwd=human_project)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message)
    assert stand_ins.sudo_commands() == []


def test_id_output_with_white_space_and_a_plus_is_a_uid(quarro, users, sidecar, human_project,
                                                        stand_ins):
    stand_ins.add_script("id", f"#!/bin/sh\nprintf ' +{users.agent.uid}\\n\\n'\n")
    result = quarro(cwd=human_project)
    assert result.returncode == 0, result.stderr
    assert stand_ins.sudo_commands()[0][4] == idmap(users)


# --- links the agent plants or swaps in -----------------------------------------

@pytest.fixture
def outside():
    """A directory of root's outside the coding root, with one file: where a
    planted link points. Checked to stay exactly as it is."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="quarro-outside-"))
    os.chmod(path, 0o755)
    (path / "kept").write_text("root's\n")
    try:
        yield path
    finally:
        files.remove_tree(path)


def outside_state(path):
    """What a mount on, a directory made through, or an owner or mode set
    through a link to `path` changes."""
    st = os.lstat(path)
    return (sorted(os.listdir(path)), mounts.mounts_below(path), st.st_mode, st.st_uid, st.st_gid,
            st.st_mtime_ns, st.st_ctime_ns)


def link_refusal(path):
    """What a root step says of a path with a symbolic link on it."""
    return (f"quarro: could not open {path} without following symbolic links: "
            "Too many levels of symbolic links (os error 40)\n")


def as_agent(users, *argv):
    harness.run_as(users.agent, list(argv), cwd="/", check=True)


def plant_link_at_the_mount_point(users, coding, outside):
    as_agent(users, "ln", "-s", "--", os.fspath(outside), os.fspath(coding / "project"))
    return coding / "project", coding / "project"


def replace_the_coding_root_by_a_link(users, coding, outside):
    as_agent(users, "mv", "--", os.fspath(coding), os.fspath(coding) + ".real")
    as_agent(users, "ln", "-s", "--", os.fspath(outside), os.fspath(coding))
    return coding, coding


def link_the_coding_root_to_its_own_copy(users, coding, outside):
    """A link to the real coding root elsewhere: harmless as a target, refused
    all the same, since the root step cannot tell where a link leads."""
    as_agent(users, "mv", "--", os.fspath(coding), os.fspath(coding) + ".real")
    as_agent(users, "ln", "-s", "--", "coding.real", os.fspath(coding))
    return coding, coding


PLANTED = [plant_link_at_the_mount_point, replace_the_coding_root_by_a_link,
           link_the_coding_root_to_its_own_copy]


@pytest.mark.parametrize("plant", PLANTED, ids=[p.__name__ for p in PLANTED])
def test_a_planted_link_is_refused_before_sudo(quarro, users, sidecar, agent_roots, human_project,
                                               stand_ins, outside, plant):
    refused, _ = plant(users, agent_roots.coding, outside)
    before = outside_state(outside)
    table = mounts.read_mountinfo()
    result = quarro(cwd=human_project)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"quarro: {refused} must not be a symlink \u2014 refusing\n"
    assert stand_ins.sudo_commands() == []
    assert mounts.read_mountinfo() == table
    assert outside_state(outside) == before
    assert stand_ins.runs("opencode") == []


def root_step(quarro, users, host, target):
    """quarro's root step run by the human through sudo, as quarro runs it."""
    return harness.run_as(users.human, ["sudo", "-n", *mount_step(quarro, users, host, target)],
                          cwd="/")


@pytest.mark.parametrize("plant", PLANTED, ids=[p.__name__ for p in PLANTED])
def test_the_root_step_never_follows_a_planted_link(quarro, users, agent_roots, human_project,
                                                    outside, plant):
    """The link is there when root looks, after quarro's own check."""
    _, link = plant(users, agent_roots.coding, outside)
    before = outside_state(outside)
    table = mounts.read_mountinfo()
    result = root_step(quarro, users, human_project, agent_roots.coding / "project")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == link_refusal(link)
    assert mounts.read_mountinfo() == table
    assert outside_state(outside) == before


def test_the_root_step_refuses_a_host_directory_that_became_a_link(
        quarro, users, agent_roots, human_dir, outside):
    link = human_dir("app").parent / "linked"
    os.symlink(outside, link)
    table = mounts.read_mountinfo()
    result = root_step(quarro, users, link, agent_roots.coding / "linked")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == link_refusal(link)
    assert mounts.read_mountinfo() == table
    # The source is opened first: a refused one leaves no mount point behind.
    assert not os.path.lexists(agent_roots.coding / "linked")


@pytest.mark.parametrize("args, message", [
    (["/h/app", "/var/lib/opencode-agent/coding/app"],
     "takes exactly <host directory> <agent-side path> <idmap option>"),
    (["h/app", "/var/lib/opencode-agent/coding/app", "b:1:1:1"],
     "the host directory must be an absolute path without . or .. components"),
    (["/h/app", "/var/lib/opencode-agent/coding/../../../../etc", "b:1:1:1"],
     "the agent-side path must be an absolute path without . or .. components"),
    (["/h/app", "/var/lib/opencode-agent/coding/", "b:1:1:1"],
     "the agent-side path must end in a name"),
    (["/h/app", "/var/lib/opencode-agent/coding/app", "u:0:0:4294967295 g:0:0:1"],
     "the idmap option must be u:<uid>:<uid>:1 g:<gid>:<gid>:1 or b:<id>:<id>:1"),
], ids=["count", "relative host", "dot-dot target", "no name", "range"])
def test_the_root_step_reads_its_arguments_strictly(quarro, users, args, message):
    table = mounts.read_mountinfo()
    result = harness.run_as(users.human, ["sudo", "-n", quarro.binary, "__mount-export", *args],
                            cwd="/")
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"quarro: __mount-export: {message}\n"
    assert mounts.read_mountinfo() == table


# Swaps two names with renameat2(RENAME_EXCHANGE) as fast as it can until the
# stop file appears; creates the ready file once it runs.
_SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b, ready, stop = (os.fsencode(x) for x in sys.argv[1:5])
open(ready, "w").close()
while True:
    for _ in range(512):
        libc.renameat2(-100, a, -100, b, 2)
    if os.path.exists(stop):
        break
"""


@contextlib.contextmanager
def swapping(users, first, second, control):
    """The agent swapping `first` and `second` while the block runs."""
    ready, stop = control / "swapper-ready", control / "swapper-stop"
    argv = processes.sudo_argv(users.agent, ["/usr/bin/python3", "-c", _SWAPPER, first, second,
                                             ready, stop])
    swapper = subprocess.Popen(argv, cwd="/", stdin=subprocess.DEVNULL)
    try:
        wait_for(lambda: ready.exists() or swapper.poll() is not None, "the swapper")
        assert swapper.poll() is None, "the swapper ended early"
        yield
    finally:
        stop.touch()
        swapper.wait(60)
        for path in (ready, stop):
            path.unlink(missing_ok=True)


def new_mounts(before):
    return [e for e in mounts.read_mountinfo() if e.mount_id not in before]


def undo_mounts(entries):
    for entry in sorted(entries, key=lambda e: e.mount_id, reverse=True):
        mounts.unmount_lazily(entry.mount_point)


def check_run(result, entries, allowed_points, source_inode, refusals):
    """A run either mounted the source's directory at one of `allowed_points`,
    or mounted nothing and gave one of the expected refusals."""
    for entry in entries:
        assert entry.mount_point in allowed_points, (entry, result)
        assert os.stat(entry.mount_point).st_ino == source_inode, (entry, result)
    if not entries:
        assert result.returncode != 0, result
        assert result.stderr in refusals, result


def test_a_link_swapped_in_at_the_mount_point_never_redirects_the_mount(
        quarro, users, sidecar, agent_roots, human_project, stand_ins, outside):
    coding = agent_roots.coding
    target, spare = coding / "project", coding / "spare"
    as_agent(users, "mkdir", "--", os.fspath(target))
    as_agent(users, "ln", "-s", "--", os.fspath(outside), os.fspath(spare))
    before = outside_state(outside)
    source_inode = os.stat(human_project).st_ino
    # The mount point directory is opened by root; it may be renamed to the
    # spare name before the mount lands on it. Then the root step finds the
    # link at the name it was asked for, and detaches the mount again.
    allowed = {os.fspath(target)}
    exchanged = (f"quarro: the mount point {target} was exchanged for another directory "
                 "while it was being mounted \u2014 unmounted it again, nothing is exported\n")
    # The root step's refusals, as the step says them and as quarro ends them.
    link_refusals = {f"quarro: {target} must not be a symlink \u2014 refusing\n",
                     link_refusal(target), link_refusal(target) + DOCTOR,
                     exchanged, exchanged + DOCTOR}
    with swapping(users, target, spare, stand_ins.records):
        for _ in range(25):
            table = {e.mount_id for e in mounts.read_mountinfo()}
            result = quarro(cwd=human_project)
            entries = new_mounts(table)
            try:
                check_run(result, entries, allowed, source_inode, link_refusals)
                if entries:
                    assert result.returncode == 0, result
            finally:
                undo_mounts(entries)
            assert outside_state(outside) == before
        for _ in range(60):
            table = {e.mount_id for e in mounts.read_mountinfo()}
            result = root_step(quarro, users, human_project, target)
            entries = new_mounts(table)
            try:
                check_run(result, entries, allowed, source_inode, link_refusals)
            finally:
                undo_mounts(entries)
            assert outside_state(outside) == before


# Run by the human standing in a directory: runs quarro there once per line
# read, answering each run with one JSON line [status, stdout, stderr].
_DRIVER = r"""
import json, subprocess, sys
for _ in sys.stdin:
    run = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    print(json.dumps([run.returncode, run.stdout, run.stderr]), flush=True)
"""


def test_a_host_directory_swapped_for_a_link_inside_an_export_is_never_mounted(
        quarro, users, sidecar, agent_roots, human_dir, stand_ins, sudo_idmap_mount):
    """The human stands in a directory of an exported tree; through that
    export the agent swaps it with a link to the human's other files between
    quarro's realpath and root's mount."""
    outer = human_dir("outer")
    sub = pathlib.Path(files.make_dir(outer / "sub", users.human, 0o755))
    secret = human_dir("secret")
    (secret / "private").write_text("the human's\n")
    sudo_idmap_mount(outer, agent_roots.coding / "outer")
    through_export = agent_roots.coding / "outer"
    as_agent(users, "ln", "-s", "--", os.fspath(secret), os.fspath(through_export / "sublink"))
    source_inode = os.stat(sub).st_ino
    coding = agent_roots.coding
    allowed = {os.fspath(coding / "sub"), os.fspath(coding / "sublink")}
    step_refusals = {link_refusal(outer / name) for name in ("sub", "sublink")}
    refusals = {refusal + DOCTOR for refusal in step_refusals}
    env = {"PATH": stand_ins.path}
    driver = subprocess.Popen(
        processes.sudo_argv(users.human, ["/usr/bin/python3", "-c", _DRIVER, quarro.binary], env),
        cwd=sub, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        with swapping(users, through_export / "sub", through_export / "sublink",
                      stand_ins.records):
            for _ in range(20):
                table = {e.mount_id for e in mounts.read_mountinfo()}
                driver.stdin.write("run\n")
                driver.stdin.flush()
                status, out, err = json.loads(driver.stdout.readline())
                result = subprocess.CompletedProcess([], status, out, err)
                entries = new_mounts(table)
                try:
                    check_run(result, entries, allowed, source_inode, refusals)
                finally:
                    undo_mounts(entries)
            for _ in range(60):
                table = {e.mount_id for e in mounts.read_mountinfo()}
                result = root_step(quarro, users, outer / "sub", coding / "sub")
                entries = new_mounts(table)
                try:
                    check_run(result, entries, {os.fspath(coding / "sub")}, source_inode,
                              step_refusals)
                finally:
                    undo_mounts(entries)
    finally:
        driver.stdin.close()
        driver.wait(60)
    assert mounts.mounts_at(secret) == []
    assert sorted(os.listdir(secret)) == ["private"]


# --- the bridge directories' root step ------------------------------------------

def bridge_dir_step(quarro, users, path, owner):
    """quarro's root step for a bridge directory, run by the human through sudo."""
    return harness.run_as(users.human, ["sudo", "-n", quarro.binary, "__bridge-dir", path,
                                        str(owner), str(users.agent.gid)], cwd="/")


def bridges_link_to_outside(users, coding, outside):
    as_agent(users, "ln", "-s", "--", os.fspath(outside), os.fspath(coding / ".bridges"))
    return coding / ".bridges", coding / ".bridges"


def bridges_link_to_an_agent_dir_with_a_link(users, coding, outside):
    """The human's own directory below a link: the owner would be the human's."""
    decoy = coding.parent / "decoy"
    as_agent(users, "mkdir", "--", os.fspath(decoy))
    as_agent(users, "ln", "-s", "--", os.fspath(outside), os.fspath(decoy / str(users.human.uid)))
    as_agent(users, "ln", "-s", "--", os.fspath(decoy), os.fspath(coding / ".bridges"))
    return coding / ".bridges" / str(users.human.uid), coding / ".bridges"


def coding_root_link(users, coding, outside):
    target = coding.parent / "decoy"
    as_agent(users, "mkdir", "--", os.fspath(target))
    as_agent(users, "ln", "-s", "--", os.fspath(outside), os.fspath(target / ".bridges"))
    as_agent(users, "mv", "--", os.fspath(coding), os.fspath(coding) + ".real")
    as_agent(users, "ln", "-s", "--", os.fspath(target), os.fspath(coding))
    return coding / ".bridges", coding


BRIDGE_LINKS = [bridges_link_to_outside, bridges_link_to_an_agent_dir_with_a_link,
                coding_root_link]


@pytest.mark.parametrize("plant", BRIDGE_LINKS, ids=[p.__name__ for p in BRIDGE_LINKS])
def test_the_bridge_dir_step_never_follows_a_planted_link(quarro, users, agent_roots, outside,
                                                          plant):
    directory, link = plant(users, agent_roots.coding, outside)
    owner = 0 if directory.name == ".bridges" else users.human.uid
    before = outside_state(outside)
    result = bridge_dir_step(quarro, users, directory, owner)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == link_refusal(link)
    assert outside_state(outside) == before


def test_the_bridge_dir_step_makes_and_puts_right_the_directories(quarro, users, agent_roots):
    top = agent_roots.coding / ".bridges"
    mine = top / str(users.human.uid)
    for path, owner in ((top, 0), (mine, users.human.uid)):
        result = bridge_dir_step(quarro, users, path, owner)
        assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
        st = os.lstat(path)
        assert (stat.S_ISDIR(st.st_mode), st.st_mode & 0o7777, st.st_uid, st.st_gid) == (
            True, 0o750, owner, users.agent.gid)
    # An existing one of the right owner with another group and mode is put
    # right; one that someone else made is refused and left as it is.
    os.chown(mine, users.human.uid, users.human.gid)
    os.chmod(mine, 0o2777)
    result = bridge_dir_step(quarro, users, mine, users.human.uid)
    assert (result.returncode, result.stderr) == (0, "")
    st = os.lstat(mine)
    assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o750, users.human.uid,
                                                           users.agent.gid)
    os.chown(mine, users.agent.uid, users.agent.gid)
    os.chmod(mine, 0o2777)
    result = bridge_dir_step(quarro, users, mine, users.human.uid)
    assert (result.returncode, result.stderr) == (
        1, f"quarro: refusing to take over {mine}: it belongs to uid {users.agent.uid}\n")
    st = os.lstat(mine)
    assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o2777, users.agent.uid,
                                                           users.agent.gid)


def test_a_link_swapped_in_for_the_bridge_directory_never_gets_its_owner_or_mode(
        quarro, users, agent_roots, stand_ins, outside):
    coding = agent_roots.coding
    top, spare = coding / ".bridges", coding / "spare"
    assert bridge_dir_step(quarro, users, top, 0).returncode == 0
    as_agent(users, "ln", "-s", "--", os.fspath(outside), os.fspath(spare))
    top_inode = os.lstat(top).st_ino
    before = outside_state(outside)
    refusal = link_refusal(top)
    with swapping(users, top, spare, stand_ins.records):
        for _ in range(60):
            result = bridge_dir_step(quarro, users, top, 0)
            assert (result.returncode, result.stderr) in ((0, ""), (1, refusal)), result
            assert outside_state(outside) == before
    # Whatever its name now, the directory is the one made first, still right.
    [real] = [p for p in (top, spare) if not os.path.islink(p)]
    st = os.lstat(real)
    assert (st.st_ino, st.st_mode & 0o7777, st.st_uid, st.st_gid) == (
        top_inode, 0o750, 0, users.agent.gid)


# --- the unmount's root step ----------------------------------------------------

def unmount_step(quarro, users, *args):
    """quarro's root step that removes an export, run by the human through sudo."""
    return harness.run_as(users.human, ["sudo", "-n", quarro.binary, "__unmount-export", *args],
                          cwd="/")


@pytest.fixture
def mount_elsewhere(outside):
    """A mount with the export's name outside the coding root: what an unmount
    led astray by a link would remove (say /dev for an export named "dev")."""
    point = outside / "project"
    point.mkdir()
    harness.mount_tmpfs(point)
    try:
        yield point
    finally:
        while mounts.mounts_at(point):
            harness.unmount_lazily(point)


def link_the_coding_root_elsewhere(users, coding, mount_point):
    as_agent(users, "mv", "--", os.fspath(coding), os.fspath(coding) + ".real")
    as_agent(users, "ln", "-s", "--", os.fspath(mount_point.parent), os.fspath(coding))
    return link_refusal(coding)


def link_the_export_name_elsewhere(users, coding, mount_point):
    as_agent(users, "ln", "-s", "--", os.fspath(mount_point), os.fspath(coding / "project"))
    return f"quarro: could not unmount {coding}/project: not a mount point\n"


UNMOUNT_LINKS = [link_the_coding_root_elsewhere, link_the_export_name_elsewhere]


@pytest.mark.parametrize("lazy", [[], ["-l"]], ids=["unmount", "lazy unmount"])
@pytest.mark.parametrize("plant", UNMOUNT_LINKS, ids=[p.__name__ for p in UNMOUNT_LINKS])
def test_the_unmount_step_never_follows_a_planted_link(quarro, users, agent_roots,
                                                       mount_elsewhere, plant, lazy):
    """The agent swaps its link in while quarro waits between its look at the
    mount table and the unmount (the busy export's holder scan is a long wait):
    umount(8) would follow it and detach the mount elsewhere."""
    refusal = plant(users, agent_roots.coding, mount_elsewhere)
    table = mounts.read_mountinfo()
    result = unmount_step(quarro, users, *lazy, agent_roots.coding / "project")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == refusal
    assert mounts.read_mountinfo() == table
    assert len(mounts.mounts_at(mount_elsewhere)) == 1


def test_the_unmount_step_removes_an_export_and_reads_its_arguments_strictly(
        quarro, users, agent_roots, human_project, sudo_idmap_mount):
    target = agent_roots.coding / "project"
    sudo_idmap_mount(human_project, target)
    table = mounts.read_mountinfo()
    for args, message in (
            (["-f", target], "takes exactly [-l] <agent-side path>"),
            ([target, "/var/lib/opencode-agent"], "takes exactly [-l] <agent-side path>"),
            ([f"{target}/../project"],
             "the agent-side path must be an absolute path without . or .. components")):
        result = unmount_step(quarro, users, *args)
        assert (result.returncode, result.stdout) == (2, "")
        assert result.stderr == f"quarro: __unmount-export: {message}\n"
        assert mounts.read_mountinfo() == table
    result = unmount_step(quarro, users, target)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert mounts.mounts_at(target) == []
