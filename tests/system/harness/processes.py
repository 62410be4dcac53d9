"""Running programs as root or as a test user, and finding processes a test left."""

import os
import signal
import subprocess
import time

# Set in the environment of the test process and passed through sudo by run_as,
# so that the processes a test starts (and what they start in turn, unless they
# clear their environment) can be told from everybody else's.
MARKER = "QUARRO_SYSTEM_TEST_RUN"

_allowed = set()


def run(argv, *, input=None, env=None, cwd=None, timeout=120, check=False, text=True):
    """Runs `argv` (no shell) and captures its output. `env` adds to the
    environment of this process."""
    environment = None
    if env is not None:
        environment = dict(os.environ)
        environment.update(env)
    result = subprocess.run(
        [os.fspath(a) for a in argv], input=input, env=environment, cwd=cwd,
        capture_output=True, timeout=timeout, text=text,
        **({"errors": "surrogateescape"} if text else {}))
    if check and result.returncode != 0:
        raise AssertionError(
            f"{argv!r} exited {result.returncode}\nstdout: {result.stdout}\nstderr: {result.stderr}")
    return result


def run_as(user, argv, *, input=None, env=None, cwd=None, timeout=120, check=False, text=True):
    """Runs `argv` as `user` through sudo, the way a person of that account would
    start it: sudo's clean environment (HOME, USER, LOGNAME, its secure PATH) plus
    `env`. `user` is a harness User or an account name."""
    return run(sudo_argv(user, argv, env), input=input, cwd=cwd, timeout=timeout, check=check,
               text=text)


def sudo_argv(user, argv, env=None):
    """The argument vector that runs `argv` as `user` the way run_as does, for
    callers that start the process themselves."""
    name = getattr(user, "name", user)
    extra = [f"{key}={value}" for key, value in (env or {}).items()]
    if MARKER in os.environ:
        extra.insert(0, f"{MARKER}={os.environ[MARKER]}")
    return ["sudo", "-n", "-u", name, "-H", "--", "env", *extra, *[os.fspath(a) for a in argv]]


def allow(pid):
    """Declares that the process `pid` may outlive the test that started it
    (for example a server a session-wide fixture keeps running)."""
    _allowed.add(pid)


def _status(pid):
    uid, state, ppid = None, None, None
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Uid:"):
                uid = int(line.split()[1])
            elif line.startswith("State:"):
                state = line.split()[1]
            elif line.startswith("PPid:"):
                ppid = int(line.split()[1])
    return uid, state, ppid


def _has_marker(pid, token):
    try:
        with open(f"/proc/{pid}/environ", "rb") as environ:
            return f"{MARKER}={token}".encode() in environ.read().split(b"\0")
    except OSError:
        return False


def test_processes(uids, token):
    """The live processes that belong to a test: those carrying the marker
    `token` in their environment, and those running as one of `uids` (pass an
    empty set when other people's tests may run at the same time). Zombies, this
    process and the allowed ones are left out."""
    found = {}
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        if pid == me or pid in _allowed:
            continue
        try:
            uid, state, _ = _status(pid)
            if state == "Z":
                continue
            if uid in uids or _has_marker(pid, token):
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    found[pid] = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone meanwhile
    return found


def leftover_processes(before, uids, token, grace=3.0):
    """The test processes not in `before` that are still alive after up to
    `grace` seconds; they are killed (SIGKILL, by pid) before this returns."""
    deadline = time.monotonic() + grace
    while True:
        left = {pid: cmd for pid, cmd in test_processes(uids, token).items() if pid not in before}
        if not left or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return left


test_processes.__test__ = False


def end_group(process, grace=30):
    """Ends the process group led by `process` (a Popen started with
    start_new_session=True): SIGTERM, then SIGKILL after `grace` seconds; reaps."""
    if process.poll() is not None:
        return
    os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def processes_mentioning(text):
    """Pids of the live (not zombie) processes whose command line holds `text`."""
    found = []
    needle = os.fsencode(text)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                if stat.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if needle in cmdline.read():
                    found.append(int(entry))
        except (OSError, IndexError):
            continue
    return found
