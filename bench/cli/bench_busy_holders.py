#!/usr/bin/python3
"""quarro __busy-holders against fuser -vm on the same mount, whole processes,
with 2,000 processes holding a file descriptor on it (and every tenth standing
in it). Run as root:

    sudo bench/cli/bench_busy_holders.py <build dir>/cli/quarro [runs]

Prints the median times and the ratio quarro/fuser (goal: at most 0.5)."""

import os
import subprocess
import sys
import tempfile

from bench_common import detach, enter_private_mount_namespace, mount_tmpfs, time_process

HOLDERS = 2_000


def main():
    quarro = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    enter_private_mount_namespace()
    target = tempfile.mkdtemp(prefix="quarro-bench-busy-")
    mount_tmpfs(target)
    held = os.path.join(target, "held")
    with open(held, "w") as f:
        f.write("x")
    processes = []
    try:
        with open(held) as file:
            for i in range(HOLDERS):
                processes.append(subprocess.Popen(
                    ["sleep", "600"], stdin=file, stdout=subprocess.DEVNULL,
                    cwd=target if i % 10 == 0 else "/"))
        scanned = subprocess.run([quarro, "__busy-holders", target], capture_output=True,
                                 text=True)
        assert scanned.returncode == 0, scanned.stderr
        total = len(list(os.listdir("/proc")))
        ours = time_process([quarro, "__busy-holders", target], runs)
        anchor = time_process(["fuser", "-vm", target], runs)
        print(f"processes on the machine: about {total}; holder lines: "
              f"{len(scanned.stdout.splitlines())}")
        print(f"quarro __busy-holders: median {ours * 1000:8.2f} ms over {runs} runs")
        print(f"fuser -vm:             median {anchor * 1000:8.2f} ms over {runs} runs")
        print(f"ratio quarro/fuser: {ours / anchor:.3f} (goal <= 0.5)")
    finally:
        for process in processes:
            process.kill()
        for process in processes:
            process.wait()
        detach(target)
        os.rmdir(target)


if __name__ == "__main__":
    main()
