"""The default command, `quarro` and `quarro --bridge`, on real parts: run as the
test human in a private mount namespace, it mounts through the real sudo and
util-linux mount (idmapped bind mounts), probes the agent server stand-in with
the real curl and becomes the OpenCode CLI stand-in (the real chat needs a
model). The stand-in records its argv, environment and pid; a logging `sudo`
in front of the real one records every privileged command."""

import os
import pathlib
import subprocess

import pytest

import harness
from cli_helpers import (agent_server, mount_points_below, quarro, sidecar,  # noqa: F401
                         stand_ins)


def export_suffix(path):
    import hashlib
    return "-" + hashlib.sha256(os.fsencode(path)).hexdigest()[:8]


def mount_option(users):
    return (f"bind,nosuid,nodev,X-mount.idmap=u:{users.human.uid}:{users.agent.uid}:1 "
            f"g:{users.human.gid}:{users.agent.gid}:1")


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
    assert stand_ins.sudo_commands() == [
        ["mkdir", "-p", "--", str(target)],
        ["mount", "-o", mount_option(users), "--", str(human_project), str(target)],
    ]
    [mount] = harness.mounts.mounts_at(target)
    assert mount.idmapped
    assert "nosuid" in mount.options and "nodev" in mount.options
    # The human's file shows as the agent's through the export.
    assert os.stat(target / "notes.txt").st_uid == users.agent.uid
    assert os.stat(target / "notes.txt").st_gid == users.agent.gid
    # The chat: the OpenCode CLI as the human, attached to the server, with the
    # export as its project, in quarro's own process.
    [chat] = stand_ins.runs("opencode")
    assert chat["argv"] == ["--server", agent_server.url, str(target)]
    assert chat["pid"] == quarro.last_pid()
    assert chat["uid"] == users.human.uid
    assert chat["password"] == agent_server.password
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


@pytest.mark.parametrize("name", [".bridges", "worktrees"])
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
    shown_host = os.fsdecode(project).encode("utf-8", "surrogateescape").decode("utf-8", "replace")

    first = quarro(cwd=project)
    assert first.returncode == 0, first.stderr
    assert first.stdout == mounting_lines(
        shown_host, str(agent_roots.coding / "caf\ufffd"))
    assert [r["argv"][-1] for r in stand_ins.runs("opencode")] == [os.fsdecode(target)]
    stand_ins.clear()

    second = quarro(cwd=project)
    assert second.returncode == 0, second.stderr
    assert second.stdout == f"quarro: already mounted: {agent_roots.coding / 'caf'}\ufffd\n"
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


@pytest.fixture
def old_mount_program():
    """util-linux 2.38's mount where sudo's secure_path looks first (a bind mount
    in the test's private namespace): it accepts X-mount.idmap= and silently
    makes a plain bind mount."""
    harness.run(["/usr/bin/mount", "--bind", "/usr/bin/mount", "/usr/local/sbin/mount"],
                check=True)
    try:
        version = harness.run(["/usr/local/sbin/mount", "-V"]).stdout
        if "2.38" not in version:
            pytest.skip(f"/usr/bin/mount is not the old util-linux: {version}")
        yield
    finally:
        harness.unmount_lazily("/usr/local/sbin/mount")


def test_a_mount_that_is_not_idmapped_is_undone_and_no_chat_opens(
        quarro, sidecar, agent_roots, human_project, stand_ins, old_mount_program):
    target = agent_roots.coding / "project"
    result = quarro(cwd=human_project)
    assert result.returncode == 1
    assert result.stdout == f"quarro: mounting {human_project} for the agent (sudo \u2014 one " \
                            "prompt per project)\n"
    assert result.stderr == (f"quarro: {target} was mounted without an id mapping "
                             "(X-mount.idmap= needs util-linux 2.39 or later) \u2014 unmounted "
                             "it again\n")
    assert [c[0] for c in stand_ins.sudo_commands()] == ["mkdir", "mount", "umount"]
    assert stand_ins.sudo_commands()[-1] == ["umount", "--", str(target)]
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
    os.unlink(stand_ins.bin / "opencode")
    result = quarro(cwd=human_project)
    assert result.returncode == 127
    assert result.stderr == "quarro: could not run opencode: No such file or directory (os error 2)\n"
    assert mount_points_below(agent_roots.coding) == [str(agent_roots.coding / "project")]


def test_the_chats_status_is_the_commands_status(quarro, sidecar, human_project):
    result = quarro(cwd=human_project, env={"QUARRO_STAND_IN_STATUS": "42"})
    assert result.returncode == 42


# --- privileged steps ----------------------------------------------------------

def test_a_failing_mkdir_passes_its_status_and_words_through(quarro, users, sidecar, human_project,
                                                             stand_ins):
    from cli_helpers import write_sidecar
    write_sidecar(dict(sidecar, projects_root="/etc/passwd/coding"), users.agent.gid)
    result = quarro(cwd=human_project)
    assert result.returncode == 1
    assert result.stdout.endswith("one prompt per project)\n")
    assert result.stderr.startswith("mkdir: ")
    assert "quarro:" not in result.stderr
    assert [c[0] for c in stand_ins.sudo_commands()] == ["mkdir"]


def test_a_failing_step_status_is_passed_through_unchanged(quarro, sidecar, human_project,
                                                           stand_ins):
    stand_ins.add_script("sudo", "#!/bin/sh\nexit 5\n")
    result = quarro(cwd=human_project)
    assert (result.returncode, result.stderr) == (5, "")


def test_a_step_killed_by_a_signal_gives_status_1(quarro, sidecar, human_project, stand_ins):
    stand_ins.add_script("sudo", "#!/bin/sh\nkill -TERM $$\n")
    result = quarro(cwd=human_project)
    assert (result.returncode, result.stderr) == (1, "")


def test_without_sudo_the_step_cannot_run(quarro, sidecar, human_project, stand_ins):
    os.unlink(stand_ins.bin / "sudo")
    no_sudo = stand_ins.root / "no-sudo"
    no_sudo.mkdir()
    os.chmod(no_sudo, 0o755)
    os.symlink("/usr/bin/id", no_sudo / "id")
    result = quarro(cwd=human_project, path=str(no_sudo))
    assert result.returncode == 127
    assert result.stderr == "quarro: could not run sudo: No such file or directory (os error 2)\n"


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
    assert stand_ins.sudo_commands()[1][2] == mount_option(users)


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
    assert stand_ins.sudo_commands()[1][2] == mount_option(users)
