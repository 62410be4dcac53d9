"""The accounts scripts/prepare-machine.sh creates; ids are looked up, never assumed."""

import pwd
from dataclasses import dataclass

HUMAN = "quarro-human"
from harness.names import AGENT  # noqa: F401 (the agent's account, shared with the programs)
OTHER = "quarro-other"


@dataclass(frozen=True)
class User:
    name: str
    uid: int
    gid: int  # primary group
    home: str


@dataclass(frozen=True)
class TestUsers:
    human: User  # the human: a normal user with NOPASSWD sudo
    agent: User  # the agent's system user
    other: User  # a second normal user without sudo


def look_up_user(name):
    """The account `name`; KeyError when it does not exist."""
    entry = pwd.getpwnam(name)
    return User(entry.pw_name, entry.pw_uid, entry.pw_gid, entry.pw_dir)


def test_users():
    return TestUsers(look_up_user(HUMAN), look_up_user(AGENT), look_up_user(OTHER))


test_users.__test__ = False  # not a test, despite the name
TestUsers.__test__ = False
