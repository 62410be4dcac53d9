"""Whether this machine can run the system tests."""

import os
import re
import subprocess

from harness import users

SUDOERS_FILE = "/etc/sudoers.d/quarro-human"
# The mount programs sudo's secure_path finds, in its order.
MOUNT_CANDIDATES = ("/usr/local/sbin/mount", "/usr/local/bin/mount", "/usr/sbin/mount",
                    "/usr/bin/mount", "/sbin/mount", "/bin/mount")

_reason = None
_checked = False


def _mount_version(path):
    try:
        out = subprocess.run([path, "-V"], capture_output=True, text=True, timeout=10).stdout
    except OSError:
        return None
    match = re.search(r"util-linux (\d+)\.(\d+)", out)
    return (int(match.group(1)), int(match.group(2))) if match else None


def _check():
    if os.geteuid() != 0:
        return "needs root (real mounts, sudo as the test users)"
    for name in (users.HUMAN, users.AGENT, users.OTHER):
        try:
            users.look_up_user(name)
        except KeyError:
            return f"no user {name}: run scripts/prepare-machine.sh as root"
    human, agent = users.look_up_user(users.HUMAN), users.look_up_user(users.AGENT)
    if agent.gid not in os.getgrouplist(human.name, human.gid):
        return (f"{human.name} is not in the agent's group: "
                "run scripts/prepare-machine.sh as root")
    if not os.path.exists(SUDOERS_FILE):
        return f"no {SUDOERS_FILE}: run scripts/prepare-machine.sh as root"
    for path in MOUNT_CANDIDATES:
        if os.access(path, os.X_OK):
            version = _mount_version(path)
            if version is None or version < (2, 39):
                return (f"{path} does not honour X-mount.idmap= (util-linux {version}): "
                        "run scripts/prepare-machine.sh as root")
            return None
    return "no mount program found"


def unprepared_reason():
    """Why the system tests cannot run here, or None when they can."""
    global _reason, _checked
    if not _checked:
        _reason = _check()
        _checked = True
    return _reason
