#!/usr/bin/python3
"""quarro list against findmnt --list, CPU time of whole processes, in runs
that alternate between the two, on mount tables of 1,000, 10,000 and 100,000
lines made with real mounts in a private mount namespace, 100 of them idmapped
exports below the coding root made as quarro makes them. Two shapes of the
other mounts:

- unrelated: half tmpfs mounts (each its own device), half binds of a directory
  beside the exported projects;
- parent-binds: binds of the directory that holds the exported projects (a home
  bound into containers, toolboxes or sandboxes), each a way to every export.

Run as root on a machine prepared by scripts/prepare-machine.sh:

    sudo bench/cli/bench_list_vs_findmnt.py <build dir>/cli/quarro
        [--runs N] [--lines 1000,10000,100000] [--shapes unrelated,parent-binds]
        [--same-output-as <another quarro>]

Prints, per table, the median CPU time (user + system) of each and the ratio
quarro/findmnt (goal: at most 0.5 at 10,000 and 100,000 lines). With
--same-output-as, first checks that the other build of quarro prints the same
list. A table of 100,000 lines needs fs.mount-max above it; the script raises
it for the run and puts the old value back."""

import argparse
import os
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile

from bench_common import (AGENT, AGENT_HOME, bind, detach, enter_private_mount_namespace,
                          mount_tmpfs, stand_in_agent_side)

EXPORTS = 100
MOUNT_MAX = "/proc/sys/fs/mount-max"


def cpu_seconds(argv):
    """CPU time (user + system) of one complete run of argv, output discarded."""
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise RuntimeError(f"{argv} exited {child.returncode}")
    return usage.ru_utime + usage.ru_stime


def interleaved(commands, runs):
    """Median CPU seconds of each command over `runs` runs taken in turn,
    after one warm-up run of each."""
    samples = [[] for _ in commands]
    for i in range(runs + 1):
        for argv, taken in zip(commands, samples):
            seconds = cpu_seconds(argv)
            if i:
                taken.append(seconds)
    return [statistics.median(taken) for taken in samples]


def table_lines():
    with open("/proc/self/mountinfo", "rb") as f:
        return sum(1 for _ in f)


def build_table(scratch, coding, shape, lines, human, agent):
    """Mounts the exports and the other mounts until the table has `lines`
    lines; everything is below `scratch` and `coding`, both detached after."""
    home = os.path.join(scratch, "home")
    option = (f"bind,nosuid,nodev,X-mount.idmap=u:{human.pw_uid}:{agent.pw_uid}:1 "
              f"g:{human.pw_gid}:{agent.pw_gid}:1")
    for i in range(EXPORTS):
        source = os.path.join(home, f"project-{i:03d}")
        os.makedirs(source)
        os.chown(source, human.pw_uid, human.pw_gid)
        target = os.path.join(coding, f"project-{i:03d}")
        os.mkdir(target)
        subprocess.run(["mount", "-o", option, source, target], check=True)
    beside = os.path.join(scratch, "beside")
    os.makedirs(beside)
    others = lines - table_lines()
    parent = os.path.join(scratch, "m")
    os.mkdir(parent)
    for i in range(others):
        target = os.path.join(parent, f"{i:06d}")
        os.mkdir(target)
        if shape == "parent-binds":
            bind(home, target)
        elif i % 2:
            mount_tmpfs(target, b"size=64k")
        else:
            bind(beside, target)


def list_output(quarro):
    listed = subprocess.run([quarro, "list"], capture_output=True)
    if listed.returncode != 0:
        raise RuntimeError(f"{quarro} list exited {listed.returncode}: {listed.stderr!r}")
    return listed.stdout


def measure(quarro, other, shape, lines, runs, human, agent):
    coding = os.path.join(AGENT_HOME, "coding")
    mount_tmpfs(coding)
    scratch = tempfile.mkdtemp(prefix="quarro-bench-list-")
    mount_tmpfs(scratch)
    try:
        build_table(scratch, coding, shape, lines, human, agent)
        output = list_output(quarro)
        shown = len(output.splitlines()) - 2
        resolved = sum(1 for row in output.splitlines()[1:-1] if not row.endswith(b"  -"))
        same = ""
        if other:
            same = ", same output as " + other if list_output(other) == output else None
            if same is None:
                raise RuntimeError(f"{other} lists differently on {shape}/{lines}")
        ours, anchor = interleaved([[quarro, "list"], ["findmnt", "--list"]], runs)
        print(f"{shape:>12} {table_lines():>7} lines: quarro list {ours * 1000:9.2f} ms, "
              f"findmnt --list {anchor * 1000:9.2f} ms, ratio {ours / anchor:6.3f} "
              f"({shown} exports listed, {resolved} with a source{same})", flush=True)
    finally:
        # Lazily, so the many mounts below go with it at once.
        detach(scratch)
        os.rmdir(scratch)
        detach(coding)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quarro")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--lines", default="1000,10000,100000")
    parser.add_argument("--shapes", default="unrelated,parent-binds")
    parser.add_argument("--same-output-as")
    options = parser.parse_args()
    quarro = os.path.abspath(options.quarro)
    other = os.path.abspath(options.same_output_as) if options.same_output_as else None
    sizes = [int(n) for n in options.lines.split(",")]
    shapes = options.shapes.split(",")
    if shutil.which("findmnt") is None:
        sys.exit("findmnt is missing")
    agent = pwd.getpwnam(AGENT)
    human = pwd.getpwnam("quarro-human")
    with open(MOUNT_MAX) as f:
        mount_max = f.read().strip()
    if max(sizes) + 1000 > int(mount_max):
        with open(MOUNT_MAX, "w") as f:
            f.write(str(max(sizes) + 1000))
    try:
        enter_private_mount_namespace()
        stand_in_agent_side()
        print(f"CPU time (user + system), median of {options.runs} interleaved runs; "
              "goal: ratio <= 0.5 at 10,000 and 100,000 lines", flush=True)
        for shape in shapes:
            for lines in sizes:
                measure(quarro, other, shape, lines, options.runs, human, agent)
    finally:
        with open(MOUNT_MAX, "w") as f:
            f.write(mount_max)


if __name__ == "__main__":
    main()
