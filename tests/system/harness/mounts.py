"""The mount table and the mounts tests make."""

import ctypes
import os
import re
from dataclasses import dataclass

_MS_NOSUID = 0x2
_MS_NODEV = 0x4
_MS_BIND = 0x1000
_MNT_DETACH = 0x2

_libc = ctypes.CDLL(None, use_errno=True)


@dataclass(frozen=True)
class MountEntry:
    mount_id: int
    parent_id: int
    major_minor: str
    root: str
    mount_point: str
    options: tuple
    optional_fields: tuple
    fs_type: str
    source: str

    @property
    def idmapped(self):
        return "idmapped" in self.options or "idmapped" in self.optional_fields


def _unescape(field):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def read_mountinfo(path="/proc/self/mountinfo"):
    """The entries of the mount table, in table order (this process's namespace)."""
    entries = []
    with open(path, encoding="utf-8", errors="surrogateescape") as table:
        for line in table:
            left, sep, right = line.rstrip("\n").partition(" - ")
            if not sep:
                continue
            fields, tail = left.split(), right.split()
            if len(fields) < 6 or len(tail) < 2:
                continue
            entries.append(MountEntry(
                mount_id=int(fields[0]), parent_id=int(fields[1]), major_minor=fields[2],
                root=_unescape(fields[3]), mount_point=_unescape(fields[4]),
                options=tuple(fields[5].split(",")), optional_fields=tuple(fields[6:]),
                fs_type=tail[0], source=_unescape(tail[1])))
    return entries


def _within(path, base):
    path, base = os.path.normpath(path), os.path.normpath(base)
    return path == base or path.startswith(base.rstrip("/") + "/")


def mounts_at(path):
    """The entries mounted exactly on `path`, lowest first."""
    path = os.path.normpath(path)
    return [e for e in read_mountinfo() if os.path.normpath(e.mount_point) == path]


def mounts_below(path, include_self=True):
    """The entries whose mount point lies at (when include_self) or below `path`."""
    path = os.path.normpath(path)
    return [e for e in read_mountinfo()
            if _within(e.mount_point, path) and (include_self or os.path.normpath(e.mount_point) != path)]


def unmount_lazily(path):
    """Detaches the topmost mount on `path` (umount2 with MNT_DETACH). Raises OSError."""
    if _libc.umount2(os.fsencode(path), _MNT_DETACH) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"unmount {path}: {os.strerror(err)}")


def unmount_all_below(path, include_self=True):
    """Detaches every mount at or below `path`, newest first; returns the mount
    points it detached, in order."""
    detached = []
    for _ in range(1000):
        entries = mounts_below(path, include_self)
        if not entries:
            return detached
        newest = max(entries, key=lambda e: e.mount_id)
        unmount_lazily(newest.mount_point)
        detached.append(newest.mount_point)
    raise RuntimeError(f"could not clear the mounts below {path}")


def mount_tmpfs(path, mode=0o755, uid=0, gid=0):
    """Mounts a fresh tmpfs (nosuid, nodev) on the existing directory `path`."""
    data = f"mode={mode:o},uid={uid},gid={gid}".encode()
    if _libc.mount(b"tmpfs", os.fsencode(path), b"tmpfs", _MS_NOSUID | _MS_NODEV, data) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount tmpfs on {path}: {os.strerror(err)}")


def bind_mount(source, target):
    """Mounts the directory `source` on the existing directory `target` as well
    (a plain bind mount, MS_BIND). Raises OSError."""
    if _libc.mount(os.fsencode(source), os.fsencode(target), None, _MS_BIND, None) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"bind {source} on {target}: {os.strerror(err)}")


def idmap_option(human_uid, human_gid, agent_uid, agent_gid):
    """The mapping the host command gives its root step (and tests/tools/
    idmapped-bind takes): one uid and one gid mapped, or the "b:" form when the
    human is the agent account itself."""
    if human_uid == agent_uid and human_gid == agent_gid:
        return f"b:{human_uid}:{agent_uid}:1"
    return f"u:{human_uid}:{agent_uid}:1 g:{human_gid}:{agent_gid}:1"
