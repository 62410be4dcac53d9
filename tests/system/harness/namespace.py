"""A private mount namespace for the test process."""

import ctypes
import os

_CLONE_NEWNS = 0x00020000
_MS_REC = 0x4000
_MS_PRIVATE = 0x40000

_entered = False


def enter_private_mount_namespace():
    """Moves this process into a mount namespace of its own and makes every
    mount in it private: nothing mounted afterwards reaches the host, and all of
    it vanishes when the process ends. Child processes inherit the namespace.
    Call it before any thread starts; a second call does nothing. Raises OSError.
    """
    global _entered
    if _entered:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNS) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"unshare the mount namespace: {os.strerror(err)}")
    if libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"make / private: {os.strerror(err)}")
    _entered = True


def in_private_namespace():
    return _entered
