"""Throw-away accounts and sudoers drop-ins: made by whoever needs them (the
demo's human, a test's human) and removed again, so the machine is left as
found. Names are checked by useradd and sudo themselves; nothing here runs a
shell."""

import os
import subprocess
import tempfile

from harness import users

SUDOERS_DIR = "/etc/sudoers.d"


class AccountError(Exception):
    pass


def _run(argv):
    # In a session of its own: a Ctrl-C meant for the caller never cuts an
    # account tool off half-way through /etc/passwd.
    result = subprocess.run(argv, capture_output=True, text=True, timeout=60,
                            start_new_session=True)
    if result.returncode != 0:
        raise AccountError(f"{' '.join(argv)} exited {result.returncode}: {result.stderr.strip()}")
    return result


def account_exists(name):
    try:
        users.look_up_user(name)
    except KeyError:
        return False
    return True


def create_account(name, *, home, system=False, create_home=True, shell="/bin/bash",
                   groups=()):
    """Creates the account `name` with a group of the same name, member of the
    supplementary `groups`; its harness User."""
    argv = ["useradd", "--user-group", "--home-dir", home, "--shell", shell]
    if system:
        argv.append("--system")
    argv.append("--create-home" if create_home else "--no-create-home")
    if groups:
        argv += ["--groups", ",".join(groups)]
    _run(argv + ["--", name])
    return users.look_up_user(name)


def remove_account(name, *, remove_home=True):
    """Removes the account `name`, its own group and (with remove_home) its
    home directory. Its processes must have ended."""
    argv = ["userdel"]
    if remove_home:
        argv.append("--remove")
    # userdel -r warns (status 0) about a missing mail spool; anything else fails.
    _run(argv + ["--", name])


def install_sudoers(name, text):
    """Writes `text` as the drop-in /etc/sudoers.d/<name> (root, 0440) after
    visudo has accepted it; its path. The file is made beside its place and
    moved there, so sudo never reads half of it."""
    path = os.path.join(SUDOERS_DIR, name)
    if os.path.lexists(path):
        raise AccountError(f"{path} exists already")
    descriptor, staged = tempfile.mkstemp(prefix=f".{name}.", dir=SUDOERS_DIR)
    try:
        with os.fdopen(descriptor, "w") as out:
            out.write(text)
        os.chmod(staged, 0o440)
        _run(["visudo", "-cqf", staged])
        os.rename(staged, path)
    except BaseException:
        os.unlink(staged)
        raise
    return path


def remove_sudoers(path):
    if os.path.lexists(path):
        os.unlink(path)
