"""Live exports and their host sources, read by the policy library from the
real mount table: the exports are real idmapped mounts made the way the host
command makes them (the sudo_idmap_mount fixture, with quarro's own mount
code)."""

import json
import os

import pytest

import harness


def listed(binaries, coding_root, require_owner=None):
    argv = [binaries.list_exports, coding_root]
    if require_owner is not None:
        argv += ["--require-owner", str(require_owner)]
    result = harness.run(argv, check=True)
    assert result.stderr == ""
    return json.loads(result.stdout)


def export(mount_point, host_source):
    return {"mount_point": os.fspath(mount_point),
            "host_source": None if host_source is None else os.path.realpath(host_source)}


def test_an_export_of_a_host_directory_is_listed_with_its_host_source(
        binaries, agent_roots, human_project, sudo_idmap_mount):
    target = agent_roots.coding / "project"
    sudo_idmap_mount(human_project, target)
    assert listed(binaries, agent_roots.coding) == [export(target, human_project)]


def test_an_export_whose_host_directory_was_removed_has_no_host_source(
        binaries, agent_roots, human_project, sudo_idmap_mount):
    target = agent_roots.coding / "project"
    sudo_idmap_mount(human_project, target)
    os.rmdir(human_project)
    assert listed(binaries, agent_roots.coding) == [export(target, None)]


def test_mounts_stacked_on_one_mount_point_are_one_export_seen_through_the_first(
        binaries, agent_roots, human_dir, sudo_idmap_mount):
    first, second = human_dir("first"), human_dir("second")
    target = agent_roots.coding / "project"
    sudo_idmap_mount(first, target)
    sudo_idmap_mount(second, target)
    assert len(harness.mounts.mounts_at(target)) == 2
    assert listed(binaries, agent_roots.coding) == [export(target, first)]


def test_exports_at_any_depth_below_the_coding_root_are_listed_in_path_order(
        binaries, agent_roots, human_dir, sudo_idmap_mount):
    deep, shallow = human_dir("deep"), human_dir("shallow")
    deep_target = agent_roots.coding / "group" / "deep"
    shallow_target = agent_roots.coding / "group-b"
    sudo_idmap_mount(shallow, shallow_target)
    sudo_idmap_mount(deep, deep_target)
    # Component order: /coding/group/deep sorts before /coding/group-b.
    assert listed(binaries, agent_roots.coding) == [
        export(deep_target, deep), export(shallow_target, shallow)]


@pytest.mark.parametrize("owner, has_source", [("human", True), ("other", False), ("agent", False)])
def test_require_owner_gives_a_host_source_only_for_the_owner_of_the_host_directory(
        binaries, users, agent_roots, human_project, sudo_idmap_mount, owner, has_source):
    target = agent_roots.coding / "project"
    sudo_idmap_mount(human_project, target)
    uid = getattr(users, owner).uid
    assert listed(binaries, agent_roots.coding, require_owner=uid) == [
        export(target, human_project if has_source else None)]


def test_a_plain_bind_mount_is_not_an_export(binaries, users, agent_roots, human_project):
    target = agent_roots.coding / "project"
    harness.run_as(users.human, ["sudo", "-n", "mkdir", "-p", target], check=True)
    harness.run_as(users.human, ["sudo", "-n", "mount", "-o", "bind,nosuid,nodev",
                                 human_project, target], check=True)
    try:
        assert [e.idmapped for e in harness.mounts.mounts_at(target)] == [False]
        assert listed(binaries, agent_roots.coding) == []
    finally:
        harness.unmount_lazily(target)


def test_the_coding_root_itself_idmapped_is_not_an_export(
        binaries, agent_roots, human_project, sudo_idmap_mount):
    sudo_idmap_mount(human_project, agent_roots.coding, mkdir=False)
    assert listed(binaries, agent_roots.coding) == []
    # Nor is it one when the listing is asked for a coding root spelled differently.
    assert listed(binaries, f"{agent_roots.coding}/") == []


def test_an_idmapped_mount_outside_the_coding_root_is_not_an_export(
        binaries, agent_roots, human_project, sudo_idmap_mount):
    target = agent_roots.home / "elsewhere"
    sudo_idmap_mount(human_project, target)
    assert listed(binaries, agent_roots.coding) == []
