"""Helpers for quarro's system tests on real parts.

The machine is prepared by scripts/prepare-machine.sh (test accounts, NOPASSWD
sudo for the test human); idmapped mounts are made by quarro's own mount code
(tests/tools/idmapped-bind), not by mount(8). The
pytest process moves itself into a private mount namespace at start (see
conftest.py), so every mount a test makes dies with it at the latest.
scripts/demo/run_demo.py uses the same pieces for its throw-away world
(harness.accounts makes and removes its accounts and sudoers drop-in), and the
stand-ins of what cannot be reached here: GitHub's API behind gh
(harness.github_api) and the model behind OpenCode (harness.scripted_model).
Imports go one way only: the demo imports this package, nothing here imports
the demo. The names the programs share come from harness.names.
"""

from harness.machine import unprepared_reason
from harness.mounts import (
    MountEntry,
    idmap_option,
    mount_tmpfs,
    mounts_below,
    read_mountinfo,
    unmount_lazily,
    unmount_all_below,
)
from harness.namespace import enter_private_mount_namespace
from harness.processes import run, run_as
from harness.users import User, TestUsers, look_up_user, test_users

__all__ = [
    "MountEntry",
    "TestUsers",
    "User",
    "enter_private_mount_namespace",
    "idmap_option",
    "look_up_user",
    "mount_tmpfs",
    "mounts_below",
    "read_mountinfo",
    "run",
    "run_as",
    "test_users",
    "unmount_all_below",
    "unmount_lazily",
    "unprepared_reason",
]
