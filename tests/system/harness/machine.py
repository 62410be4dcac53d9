"""Whether this machine can run the system tests."""

import os

from harness import users

SUDOERS_FILE = "/etc/sudoers.d/quarro-human"

_reason = None
_checked = False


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
    return None


def unprepared_reason():
    """Why the system tests cannot run here, or None when they can."""
    global _reason, _checked
    if not _checked:
        _reason = _check()
        _checked = True
    return _reason
