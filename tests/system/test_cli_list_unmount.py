"""quarro list and quarro unmount [project] on real idmapped mounts (made the way
the host command makes them, through sudo as the test human) in the test's
private mount namespace: the table, every way of naming an export, a busy
export held by real processes, the holder lines (quarro running itself through
the real sudo) and the lazy unmount."""

import os
import pathlib
import signal
import subprocess
import tempfile

import pytest

import harness
from harness import processes
from road_helpers import wait_for
from cli_helpers import (agent_server, mount_points_below, quarro, sidecar,  # noqa: F401
                         stand_ins)

NOTE = (
    "quarro: lazy-unmounted. NOTE: `umount -l` only detaches the mount from the\n"
    "quarro: namespace \u2014 any process listed above keeps the OLD, detached mount,\n"
    "quarro: including its idmap. Re-run `quarro` for a fresh export, but quit or\n"
    "quarro: restart those processes first, or the session will keep using the stale\n"
    "quarro: mount (an old idmap keeps failing file creation with EOVERFLOW).\n"
)


def export_suffix(path):
    import hashlib
    return "-" + hashlib.sha256(os.fsencode(path)).hexdigest()[:8]


def unmounted_output(target):
    return f"quarro: unmounting {target}\nquarro: unmounted {target}\n"


# --- list ----------------------------------------------------------------------

def test_list_shows_each_export_with_its_host_directory(
        quarro, sidecar, agent_roots, human_dir, human_tmp, sudo_idmap_mount):
    munich = human_dir("m\u00fcnchen")
    short = human_dir("a")
    gone = human_dir("gone")
    sudo_idmap_mount(munich, agent_roots.coding / "m\u00fcnchen-app")
    sudo_idmap_mount(short, agent_roots.coding / "a")
    sudo_idmap_mount(gone, agent_roots.coding / "gone")
    os.rmdir(gone)  # its export stays, without a host directory

    result = quarro("list", cwd=human_tmp)

    # "münchen-app" is 11 characters (12 bytes): the column is 11 wide.
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout == (
        "PROJECT      SOURCE\n"
        f"a            {short}\n"
        "gone         -\n"
        f"m\u00fcnchen-app  {munich}\n"
        "close one: quarro unmount <project>\n")


def test_list_ignores_plain_mounts_and_the_coding_root_itself(
        quarro, sidecar, agent_roots, human_project, human_tmp, run_as, users):
    target = agent_roots.coding / "plain"
    run_as(users.human, ["sudo", "-n", "mkdir", "-p", target], check=True)
    run_as(users.human, ["sudo", "-n", "mount", "--bind", human_project, target], check=True)
    try:
        result = quarro("list", cwd=human_tmp)
        assert (result.returncode, result.stdout) == (
            0, f"quarro: no open projects under {agent_roots.coding}\n")
    finally:
        harness.unmount_lazily(target)


# --- unmount: naming the export ------------------------------------------------

def test_unmount_by_name_resolves_nothing_on_the_host_side(
        quarro, sidecar, agent_roots, human_project, human_tmp, sudo_idmap_mount, stand_ins):
    target = agent_roots.coding / "project"
    sudo_idmap_mount(human_project, target)
    elsewhere = human_tmp  # no "project" here... but there is: use a directory without one
    empty = human_tmp / "empty"
    empty.mkdir()
    # The name joined as typed: a trailing slash stays in what quarro says;
    # the root step takes the path without it.
    result = quarro("unmount", "project/", cwd=empty)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, unmounted_output(f"{target}/"), "")
    assert stand_ins.sudo_commands() == [[str(quarro.binary), "__unmount-export", str(target)]]
    assert harness.mounts.mounts_at(target) == []
    assert elsewhere.exists()


def test_a_dot_slash_name_is_a_path_relative_to_the_current_directory(
        quarro, sidecar, agent_roots, human_project, human_tmp, sudo_idmap_mount, stand_ins):
    target = agent_roots.coding / "project"
    sudo_idmap_mount(human_project, target)
    empty = human_tmp / "empty"
    empty.mkdir()
    result = quarro("unmount", "./project", cwd=empty)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ("quarro: no open project matches `./project` \u2014 `quarro list` "
                             "shows the open ones\n")
    # From the directory that holds the host directory, ./project is that one.
    result = quarro("unmount", "./project", cwd=human_tmp)
    assert (result.returncode, result.stdout) == (0, unmounted_output(target))


def test_unmount_by_agent_side_path_walks_up_to_the_export(
        quarro, users, sidecar, agent_roots, human_project, human_tmp, sudo_idmap_mount):
    (human_project / "src").mkdir()
    os.chown(human_project / "src", users.human.uid, users.human.gid)
    target = agent_roots.coding / "project"
    sudo_idmap_mount(human_project, target)
    result = quarro("unmount", target / "src", cwd=human_tmp)
    assert (result.returncode, result.stdout, result.stderr) == (0, unmounted_output(target), "")


def test_unmount_from_inside_the_export_finds_it_and_falls_back_to_lazy(
        quarro, users, sidecar, agent_roots, human_project, sudo_idmap_mount):
    """quarro itself stands in the export, so the first unmount finds it busy."""
    (human_project / "src").mkdir()
    os.chown(human_project / "src", users.human.uid, users.human.gid)
    target = agent_roots.coding / "project"
    sudo_idmap_mount(human_project, target)
    result = quarro("unmount", cwd=target / "src")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"quarro: unmounting {target}\n")
    assert f"quarro: {target} is busy \u2014 still referenced by:\n" in result.stderr
    assert result.stderr.endswith(NOTE)
    assert harness.mounts.mounts_at(target) == []


def test_unmount_in_the_host_directory_finds_its_suffixed_export(
        quarro, sidecar, agent_roots, human_dir, users, stand_ins):
    first, second = human_dir("a"), human_dir("b")
    for parent in (first, second):
        (parent / "app").mkdir()
        os.chown(parent / "app", users.human.uid, users.human.gid)
    assert quarro(cwd=first / "app").returncode == 0
    assert quarro(cwd=second / "app").returncode == 0
    suffixed = agent_roots.coding / ("app" + export_suffix(second / "app"))
    stand_ins.clear()
    result = quarro("unmount", cwd=second / "app")
    assert (result.returncode, result.stdout, result.stderr) == (0, unmounted_output(suffixed), "")
    assert mount_points_below(agent_roots.coding) == [str(agent_roots.coding / "app")]


def test_unmount_by_host_path_under_any_name(quarro, sidecar, agent_roots, human_project,
                                             human_tmp, sudo_idmap_mount):
    target = agent_roots.coding / "custom-name"
    sudo_idmap_mount(human_project, target)
    for_path = quarro("unmount", human_project, cwd=human_tmp)
    assert (for_path.returncode, for_path.stdout, for_path.stderr) == (
        0, unmounted_output(target), "")
    sudo_idmap_mount(human_project, target)
    here = quarro("unmount", cwd=human_project)
    assert (here.returncode, here.stdout, here.stderr) == (0, unmounted_output(target), "")


@pytest.mark.parametrize("operand", ["/does/not/exist", "nosuch", "caf\udcff"])
def test_unmount_of_something_that_is_no_export(quarro, sidecar, human_tmp, stand_ins, operand):
    result = quarro("unmount", operand, cwd=human_tmp)
    shown = operand.replace("\udcff", "\\xff")
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", f"quarro: no open project matches `{shown}` \u2014 `quarro list` shows the open "
               "ones\n")
    assert stand_ins.sudo_commands() == []


def test_unmount_of_an_existing_directory_that_is_not_exported(quarro, sidecar, human_tmp):
    result = quarro("unmount", human_tmp, cwd="/")
    assert result.returncode == 1
    assert result.stderr.startswith("quarro: no open project matches `")


def test_unmount_in_a_directory_that_is_not_exported(quarro, sidecar, agent_roots, human_project,
                                                     stand_ins):
    result = quarro("unmount", cwd=human_project)
    assert (result.returncode, result.stdout, result.stderr) == (
        0, f"quarro: nothing mounted at {agent_roots.coding / 'project'}\n", "")
    assert stand_ins.sudo_commands() == []


def test_unmount_by_a_name_that_is_not_utf8(quarro, sidecar, agent_roots, human_tmp, users,
                                            sudo_idmap_mount):
    name = b"caf\xe9"
    project = os.path.join(os.fsencode(human_tmp), name)
    os.mkdir(project)
    os.chown(project, users.human.uid, users.human.gid)
    target = os.path.join(os.fsencode(agent_roots.coding), name)
    sudo_idmap_mount(os.fsdecode(project), os.fsdecode(target))
    result = quarro("unmount", os.fsdecode(name), cwd=human_tmp / "..")
    shown = f"{agent_roots.coding}/caf\\xe9"
    assert (result.returncode, result.stdout, result.stderr) == (0, unmounted_output(shown), "")
    assert harness.mounts.mounts_at(os.fsdecode(target)) == []


# --- unmount: a busy export ----------------------------------------------------

@pytest.fixture
def holders(agent_roots, human_project, sudo_idmap_mount, users):
    """The export of human_project at <coding>/project, held by one process
    standing in it and one with a file of it open; killed afterwards."""
    (human_project / "data").write_text("x")
    os.chown(human_project / "data", users.human.uid, users.human.gid)
    target = agent_roots.coding / "project"
    sudo_idmap_mount(human_project, target)
    with open(target / "data") as held:
        standing = subprocess.Popen(["sleep", "1000"], cwd=target)
        holding = subprocess.Popen(["sleep", "1001"], stdin=held, cwd="/")
    try:
        yield target, standing.pid, holding.pid
    finally:
        for process in (standing, holding):
            process.kill()
            process.wait()


def test_a_busy_export_names_its_holders_and_is_detached_lazily(quarro, sidecar, holders,
                                                                human_tmp, stand_ins, binaries):
    target, standing, holding = holders
    result = quarro("unmount", "project", cwd=human_tmp)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (f"quarro: unmounting {target}\n"
                             f"  pid {standing:<8} cwd  sleep 1000 \n"
                             f"  pid {holding:<8} fd0  sleep 1001 \n")
    assert result.stderr == (
        f"quarro: could not unmount {target}: Device or resource busy (os error 16)\n"
        f"quarro: {target} is busy \u2014 still referenced by:\n"
        "quarro: falling back to a lazy unmount (umount -l)\n" + NOTE)
    assert stand_ins.sudo_commands() == [
        [str(binaries.quarro), "__unmount-export", str(target)],
        [str(binaries.quarro), "__busy-holders", str(target)],
        [str(binaries.quarro), "__unmount-export", "-l", str(target)],
    ]
    assert harness.mounts.mounts_at(target) == []


def test_a_lazy_unmount_that_fails_too_changes_nothing(quarro, sidecar, holders, human_tmp,
                                                       stand_ins):
    target, standing, holding = holders
    # A sudo whose unmount step always fails; everything else goes to the real one.
    stand_ins.add_script("sudo", "#!/bin/sh\n[ \"$2\" = __unmount-export ] && exit 32\n"
                                 "exec /usr/bin/sudo \"$@\"\n")
    result = quarro("unmount", "project", cwd=human_tmp)
    assert result.returncode == 1
    assert result.stdout == (f"quarro: unmounting {target}\n"
                             f"  pid {standing:<8} cwd  sleep 1000 \n"
                             f"  pid {holding:<8} fd0  sleep 1001 \n")
    assert result.stderr == (f"quarro: {target} is busy \u2014 still referenced by:\n"
                             "quarro: falling back to a lazy unmount (umount -l)\n"
                             "quarro: lazy unmount failed too \u2014 nothing changed\n")
    assert len(harness.mounts.mounts_at(target)) == 1


# --- exports the agent moved ----------------------------------------------------

# A name the agent gives the coding root it renames aside: an escape sequence
# that would retitle and clear the terminal, and a line break before a forged
# line of quarro's.
ASIDE = "coding.aside\x1b]0;owned\x07\x1b[2J\nquarro: unmounted"
ASIDE_SHOWN = "coding.aside\\x1b]0;owned\\x07\\x1b[2J\\x0aquarro: unmounted"


def as_agent(users, *argv):
    harness.run_as(users.agent, list(argv), cwd="/", check=True)


# Run by the agent in a user and mount namespace of its own, made before the
# export was mounted: there the export's directory is no mount point, so the
# agent may rename it, and the host's mount moves with it. Creates the ready
# file, waits for the go file, renames, then creates the done file.
_MOVE_FROM_OWN_NAMESPACE = r"""
import os, sys, time
ready, go, done, old, new = (os.fsencode(a) for a in sys.argv[1:6])
open(ready, "w").close()
while not os.path.exists(go):
    time.sleep(0.02)
os.rename(old, new)
open(done, "w").close()
"""


def rename_from_a_namespace_of_its_own(users, old, new, export, records):
    """The agent renames `old` to `new` in a user and mount namespace of its
    own, made before `export()` mounts the export."""
    ready, go, done = (records / name for name in ("move-ready", "move-go", "move-done"))
    argv = processes.sudo_argv(users.agent, [
        "unshare", "-Urm", "/usr/bin/python3", "-c", _MOVE_FROM_OWN_NAMESPACE, ready, go, done,
        old, new])
    mover = subprocess.Popen(argv, cwd="/", stdin=subprocess.DEVNULL)
    try:
        wait_for(lambda: ready.exists() or mover.poll() is not None, "the agent's namespace")
        export()
        go.touch()
        wait_for(lambda: done.exists() or mover.poll() is not None, "the rename")
    finally:
        go.touch()
        assert mover.wait(30) == 0


@pytest.fixture
def moved_export(users, agent_roots, human_project, sudo_idmap_mount):
    """The export of human_project made at <coding>/project, after which the
    agent renamed the coding root (with the live export in it) aside and made
    itself a new, empty one. Gives the moved mount point and how quarro shows it."""
    coding = agent_roots.coding
    sudo_idmap_mount(human_project, coding / "project")
    aside = agent_roots.home / ASIDE
    as_agent(users, "mv", "--", coding, aside)
    as_agent(users, "mkdir", "--", coding)
    assert harness.mounts.mounts_at(coding / "project") == []
    assert len(harness.mounts.mounts_at(aside / "project")) == 1
    return aside / "project", f"{agent_roots.home}/{ASIDE_SHOWN}/project"


def test_an_export_the_agent_renamed_where_it_has_no_mount_keeps_being_found(
        quarro, sidecar, users, agent_roots, human_project, sudo_idmap_mount, stand_ins):
    """In a namespace of its own, made before the export, the export's
    directory is no mount point, so the agent may rename it (within the coding
    root: the directory is root's) and the mount moves with it here."""
    coding = agent_roots.coding
    renamed = coding / "renamed\x1b[2J"
    rename_from_a_namespace_of_its_own(
        users, coding / "project", renamed,
        lambda: sudo_idmap_mount(human_project, coding / "project"), stand_ins.records)
    assert len(harness.mounts.mounts_at(renamed)) == 1
    listed = quarro("list", cwd=human_project)
    assert (listed.returncode, listed.stderr) == (0, "")
    assert listed.stdout.splitlines()[1] == f"renamed\\x1b[2J  {human_project}"
    stand_ins.clear()
    result = quarro("unmount", cwd=human_project)
    shown = f"{coding}/renamed\\x1b[2J"
    assert (result.returncode, result.stdout, result.stderr) == (0, unmounted_output(shown), "")
    assert stand_ins.sudo_commands() == [[str(quarro.binary), "__unmount-export", str(renamed)]]
    assert harness.mounts.mounts_at(renamed) == []


def test_list_shows_an_export_the_agent_moved_where_it_is_now(
        quarro, sidecar, agent_roots, human_project, human_tmp, moved_export):
    moved, shown = moved_export
    result = quarro("list", cwd=human_tmp)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (f"PROJECT{' ' * (len(shown) - 7)}  SOURCE\n"
                             f"{shown}  {human_project}\n"
                             "close one: quarro unmount <project>\n")
    assert result.stderr == (f"quarro: the export of {human_project} was moved out of "
                             f"{agent_roots.coding} to {shown}\n")


@pytest.mark.parametrize("how", ["name", "agent path", "host path", "in the host directory"])
def test_unmount_finds_an_export_the_agent_moved(quarro, sidecar, users, human_project, human_tmp,
                                                 moved_export, stand_ins, how):
    moved, shown = moved_export
    operand = {"name": ["project"], "agent path": [os.fspath(moved)],
               "host path": [os.fspath(human_project)], "in the host directory": []}[how]
    cwd = human_project if how == "in the host directory" else human_tmp
    result = quarro("unmount", *operand, cwd=cwd)
    assert (result.returncode, result.stdout, result.stderr) == (0, unmounted_output(shown), "")
    assert stand_ins.sudo_commands() == [[str(quarro.binary), "__unmount-export", str(moved)]]
    assert harness.mounts.mounts_at(moved) == []
    assert quarro("list", cwd=human_tmp).stdout.startswith("quarro: no open projects under ")


def test_another_humans_moved_export_is_neither_listed_nor_unmounted(
        quarro, sidecar, users, agent_roots, human_tmp, run_as, moved_export, binaries):
    """An export of the third user, moved the same way, is not the human's."""
    moved, _ = moved_export
    theirs = agent_roots.home / "theirs"
    os.mkdir(theirs)
    source = pathlib.Path(tempfile.mkdtemp(prefix="quarro-other-", dir=users.other.home))
    try:
        os.chown(source, users.other.uid, users.other.gid)
        option = harness.idmap_option(users.other.uid, users.other.gid,
                                      users.agent.uid, users.agent.gid)
        harness.run([binaries.idmapped_bind, source, theirs, option], check=True)
        table = harness.mounts.read_mountinfo()
        listed = quarro("list", cwd=human_tmp)
        assert os.fspath(theirs) not in listed.stdout
        result = quarro("unmount", theirs, cwd=human_tmp)
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr.startswith(f"quarro: no open project matches `{theirs}`")
        # Asked directly, the root step refuses it: not the caller's.
        step = run_as(users.human, ["sudo", "-n", quarro.binary, "__unmount-export", theirs],
                      cwd="/")
        assert (step.returncode, step.stdout, step.stderr) == (
            1, "", f"quarro: could not unmount {theirs}: not an export of uid {users.human.uid} "
                   "to the agent\n")
        assert harness.mounts.read_mountinfo() == table
    finally:
        while harness.mounts.mounts_at(theirs):
            harness.unmount_lazily(theirs)
        os.rmdir(source)


def _process_with_command_line(wanted):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    if cmdline.read() == wanted:
                        return int(entry)
            except OSError:
                pass
    return None


@pytest.mark.parametrize("lazy", [[], ["-l"]], ids=["unmount", "lazy unmount"])
def test_the_unmount_step_never_unmounts_another_mount_while_the_agent_swaps_names(
        quarro, users, agent_roots, human_project, sudo_idmap_mount, stand_ins, lazy, binaries):
    """While the root step runs, the agent exchanges the coding root with a
    directory of its own that holds, under the same name, an export of the
    third user and a plain mount. Every run removes the human's export or
    refuses; nothing else is ever unmounted."""
    from test_cli_export import swapping
    coding = agent_roots.coding
    target = coding / "project"
    decoys = agent_roots.home / "decoys"
    as_agent(users, "mkdir", "-p", "--", decoys / "project")
    other = pathlib.Path(tempfile.mkdtemp(prefix="quarro-other-", dir=users.other.home))
    try:
        os.chown(other, users.other.uid, users.other.gid)
        option = harness.idmap_option(users.other.uid, users.other.gid,
                                      users.agent.uid, users.agent.gid)
        harness.run([binaries.idmapped_bind, other, decoys / "project", option], check=True)
        decoy = harness.mounts.mounts_at(decoys / "project")[-1].mount_id
        refusals = {
            f"quarro: could not unmount {target}: not an export of uid {users.human.uid} to "
            "the agent\n",
            f"quarro: could not unmount {target}: it changed while it was being unmounted "
            "\u2014 nothing unmounted\n",
        }
        for _ in range(8):
            mine = sudo_idmap_mount(human_project, target).mount_id
            outcomes = []
            with swapping(users, coding, decoys, stand_ins.records):
                for _ in range(40):
                    result = harness.run_as(users.human, ["sudo", "-n", quarro.binary,
                                                          "__unmount-export", *lazy, target],
                                            cwd="/")
                    ids = {e.mount_id for e in harness.mounts.read_mountinfo()}
                    assert decoy in ids, result
                    if result.returncode == 0:
                        assert result.stderr == "" and mine not in ids
                        break
                    assert (result.returncode, result.stderr in refusals) == (1, True), result
                    outcomes.append(result.stderr)
            [real] = [p for p in (coding, decoys) if os.path.exists(p / "project")
                      and not harness.mounts.mounts_at(p / "project")]
            if real != coding:
                as_agent(users, "mv", "-T", "--", coding, agent_roots.home / "swap")
                as_agent(users, "mv", "-T", "--", decoys, coding)
                as_agent(users, "mv", "-T", "--", agent_roots.home / "swap", decoys)
            remaining = {e.mount_id for e in harness.mounts.read_mountinfo()}
            assert mine not in remaining, outcomes
            assert decoy in remaining
    finally:
        for path in (decoys / "project", coding / "project"):
            while harness.mounts.mounts_at(path):
                harness.unmount_lazily(path)
        os.rmdir(other)


def test_holder_lines_show_a_holders_escapes_and_forged_lines_written_out(
        quarro, sidecar, human_tmp, agent_roots, human_project, users, sudo_idmap_mount):
    """The agent's process, standing in the export, chose its own name and
    arguments: an escape sequence that clears the screen and a line break
    before a forged holder line."""
    target = agent_roots.coding / "project"
    sudo_idmap_mount(human_project, target)
    name = "\x1b[2J\x1b]0;owned\x07sleep"
    forged = "1000\n  pid 1        cwd  /sbin/init\r"
    body = "import time; time.sleep(1000)"
    argv = processes.sudo_argv(users.agent, [
        "/usr/bin/python3", "-c",
        f"import os, sys; os.execv('/usr/bin/python3', [sys.argv[1], '-c', {body!r}, sys.argv[2]])",
        name, forged])
    holder = subprocess.Popen(argv, cwd=target, stdin=subprocess.DEVNULL)
    wanted = b"\0".join(os.fsencode(a) for a in (name, "-c", body, forged)) + b"\0"
    pid = None
    try:
        wait_for(lambda: _process_with_command_line(wanted) is not None, "the holder")
        pid = _process_with_command_line(wanted)
        result = quarro("unmount", "project", cwd=human_tmp)
    finally:
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
        holder.wait(30)
    assert result.returncode == 0, result.stderr
    shown = ("\\x1b[2J\\x1b]0;owned\\x07sleep -c import time; time.sleep(1000) "
             "1000\\x0a  pid 1        cwd  /sbin/init\\x0d ")
    lines = result.stdout.splitlines(keepends=True)
    assert f"  pid {pid:<8} cwd  {shown}\n" in lines
    assert all(line.startswith(("quarro: ", "  pid ")) for line in lines)
    assert "\x1b" not in result.stdout + result.stderr
    assert harness.mounts.mounts_at(target) == []
