"""Shared pieces of the quarro command benchmarks: a private mount namespace,
mounts made with the system calls, and timing of whole processes."""

import ctypes
import json
import os
import sys
import statistics
import subprocess
import time

# The names the programs share, from the tests' harness.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "system"))
from harness import names  # noqa: E402

CLONE_NEWNS = 0x00020000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MNT_DETACH = 0x2

AGENT = names.AGENT
AGENT_HOME = names.AGENT_HOME
AGENT_RUN = "/run/opencode-agent"

libc = ctypes.CDLL(None, use_errno=True)


def check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def enter_private_mount_namespace():
    """Everything mounted afterwards lives and dies with this process."""
    check(libc.unshare(CLONE_NEWNS), "unshare")
    check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "make / private")


def mount_tmpfs(path, options=b"mode=755"):
    check(libc.mount(b"tmpfs", os.fsencode(path), b"tmpfs", 0, options), f"tmpfs on {path}")


def bind(source, target):
    check(libc.mount(os.fsencode(source), os.fsencode(target), None, MS_BIND, None),
          f"bind {source} on {target}")


def detach(path):
    check(libc.umount2(os.fsencode(path), MNT_DETACH), f"detach {path}")


def time_process(argv, runs, env=None):
    """Median wall time in seconds of `runs` complete runs of argv (output
    discarded), after one warm-up run."""
    samples = []
    for i in range(runs + 1):
        started = time.perf_counter()
        result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=env)
        elapsed = time.perf_counter() - started
        if result.returncode not in (0, 1):
            raise RuntimeError(f"{argv} exited {result.returncode}")
        if i:
            samples.append(elapsed)
    return statistics.median(samples)


def stand_in_agent_side():
    """In the private mount namespace: empty tmpfs mounts over the agent's home
    and run directory, the coding root in the home and a server sidecar that
    names it. Returns the coding root."""
    for path in (AGENT_HOME, AGENT_RUN):
        if not os.path.isdir(path):
            sys.exit(f"{path} is missing: run scripts/prepare-machine.sh")
        mount_tmpfs(path)
    coding = names.CODING_ROOT
    os.mkdir(coding)
    with open(os.path.join(AGENT_RUN, "server.json"), "w") as f:
        json.dump({"url": "http://127.0.0.1:9", "password": "p", "projects_root": coding}, f)
    return coding
