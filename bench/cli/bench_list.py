#!/usr/bin/python3
"""quarro list against findmnt --list, whole processes, in a private mount
namespace holding 10,000 mounts of which 100 are idmapped exports below the
coding root. Run as root on a machine prepared by scripts/prepare-machine.sh:

    sudo bench/cli/bench_list.py <build dir>/cli/quarro [runs]

Prints the median times and the ratio quarro/findmnt (goal: at most 0.5)."""

import os
import pwd
import subprocess
import sys
import tempfile

from bench_common import (AGENT, bind, detach, enter_private_mount_namespace, mount_tmpfs,
                          stand_in_agent_side, time_process)

TOTAL_MOUNTS = 10_000
EXPORTS = 100


def main():
    quarro = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    agent = pwd.getpwnam(AGENT)
    human = pwd.getpwnam("quarro-human")
    enter_private_mount_namespace()
    coding = stand_in_agent_side()

    scratch = tempfile.mkdtemp(prefix="quarro-bench-list-")
    mount_tmpfs(scratch)
    try:
        # 100 exports of the human's directories, made as quarro makes them.
        option = (f"bind,nosuid,nodev,X-mount.idmap=u:{human.pw_uid}:{agent.pw_uid}:1 "
                  f"g:{human.pw_gid}:{agent.pw_gid}:1")
        for i in range(EXPORTS):
            source = os.path.join(scratch, "home", f"project-{i:03d}")
            os.makedirs(source)
            os.chown(source, human.pw_uid, human.pw_gid)
            target = os.path.join(coding, f"project-{i:03d}")
            os.mkdir(target)
            subprocess.run(["mount", "-o", option, source, target], check=True)
        # The rest: half tmpfs mounts (each its own device), half bind mounts of
        # the file system that holds the exported directories.
        others = TOTAL_MOUNTS - len(open("/proc/self/mountinfo").readlines())
        os.makedirs(os.path.join(scratch, "shared"))
        for i in range(others):
            target = os.path.join(scratch, "m", f"{i:05d}")
            os.makedirs(target)
            if i % 2:
                mount_tmpfs(target, b"size=64k")
            else:
                bind(os.path.join(scratch, "shared"), target)
        lines = len(open("/proc/self/mountinfo").readlines())
        listed = subprocess.run([quarro, "list"], capture_output=True, text=True)
        assert listed.returncode == 0, listed.stderr
        shown = len(listed.stdout.splitlines()) - 2
        ours = time_process([quarro, "list"], runs)
        anchor = time_process(["findmnt", "--list"], runs)
        print(f"mount table lines: {lines}; exports listed by quarro: {shown}")
        print(f"quarro list:    median {ours * 1000:8.2f} ms over {runs} runs")
        print(f"findmnt --list: median {anchor * 1000:8.2f} ms over {runs} runs")
        print(f"ratio quarro/findmnt: {ours / anchor:.3f} (goal <= 0.5)")
    finally:
        detach(scratch)
        os.rmdir(scratch)


if __name__ == "__main__":
    main()
