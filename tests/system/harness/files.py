"""Directories for tests, removed without ever reaching through a mount."""

import os

from harness import mounts


def remove_tree(path):
    """Removes `path` and everything below it. Never follows a symbolic link and
    never descends into a directory that is a mount point (whatever is mounted
    there is not the test's to delete): RuntimeError names it instead."""
    path = os.fspath(path)
    mount_points = {os.path.normpath(e.mount_point) for e in mounts.read_mountinfo()}

    def remove(p):
        if not os.path.isdir(p) or os.path.islink(p):
            os.unlink(p)
            return
        if os.path.normpath(p) in mount_points:
            raise RuntimeError(f"not removing {p}: something is mounted there")
        with os.scandir(p) as entries:
            names = [e.name for e in entries]
        for name in names:
            remove(os.path.join(p, name))
        os.rmdir(p)

    if os.path.lexists(path):
        remove(path)


def make_dir(path, owner, mode=0o755):
    """Creates the directory `path` owned by the harness User `owner`."""
    os.mkdir(path)
    os.chown(path, owner.uid, owner.gid)
    os.chmod(path, mode)
    return path
