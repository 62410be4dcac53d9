"""quarro list and quarro unmount [project] on real idmapped mounts (made the way
the host command makes them, through sudo as the test human) in the test's
private mount namespace: the table, every way of naming an export, a busy
export held by real processes, the holder lines (quarro running itself through
the real sudo) and the lazy unmount."""

import os
import subprocess

import pytest

import harness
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
    shown = operand.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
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
    shown = f"{agent_roots.coding}/caf\ufffd"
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
