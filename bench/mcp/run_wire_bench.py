#!/usr/bin/python3
"""Messages per second of quarro-mcp on its real pipes, against a minimal server
written with the official MCP TypeScript SDK (bench/mcp/sdk_ping_server.mjs).

  run_wire_bench.py [--build-dir DIR] [--pings N] [--reads N] [--exports N]

1. N ping lines (default 100,000) to quarro-mcp and to the SDK server; the ratio
   of the two rates is the headline figure.
2. N resources/read lines (default 2,000) to quarro-mcp with 100 live exports:
   real idmapped bind mounts below /var/lib/opencode-agent/coding, made in a
   private mount namespace on a tmpfs of its own (needs root); every read parses
   the mount table and resolves the 100 host sources afresh.

Each server first answers "initialize" (so its start-up is not counted), then
the clock runs from the first request written to the last response read. The
SDK is installed with `npm ci` from tests/system/mcp_client's lock file into
<build dir>/mcp-bench-node. The machine has 2 shared cores: treat single runs
as rough.
"""

import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "system"))
from harness.names import CODING_ROOT  # noqa: E402  (the names the programs share)
INITIALIZE = (b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":'
              b'"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n'
              b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')


def rate(command, request_lines, cwd=None, env=None):
    """Messages per second for `request_lines` (bytes, one request per line)."""
    count = request_lines.count(b"\n")
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=cwd,
                            env=env)
    try:
        proc.stdin.write(INITIALIZE)
        proc.stdin.flush()
        if not proc.stdout.readline():
            raise RuntimeError(f"{command[0]} did not answer initialize")

        def feed():
            proc.stdin.write(request_lines)
            proc.stdin.close()

        start = time.perf_counter()
        writer = threading.Thread(target=feed)
        writer.start()
        answered = 0
        for _ in range(count):
            if not proc.stdout.readline():
                break
            answered += 1
        elapsed = time.perf_counter() - start
        writer.join()
        if answered != count:
            raise RuntimeError(f"{command[0]} answered {answered} of {count} requests")
        return count / elapsed
    finally:
        if proc.poll() is None:
            if not proc.stdin.closed:
                proc.stdin.close()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def sdk_directory(build_dir):
    """A folder with the SDK installed and the comparison server in it."""
    work = os.path.join(build_dir, "mcp-bench-node")
    os.makedirs(work, exist_ok=True)
    client = os.path.join(SOURCE_DIR, "tests", "system", "mcp_client")
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(client, name), os.path.join(work, name))
    shutil.copyfile(os.path.join(HERE, "sdk_ping_server.mjs"),
                    os.path.join(work, "sdk_ping_server.mjs"))
    if not os.path.isdir(os.path.join(work, "node_modules", "@modelcontextprotocol")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"], cwd=work,
                       check=True, capture_output=True)
    return work


# Idmapped bind mounts through the new mount API, so that no particular mount
# program is needed (x86-64 system call numbers).
_SYS_OPEN_TREE, _SYS_MOVE_MOUNT, _SYS_MOUNT_SETATTR = 428, 429, 442
_AT_FDCWD, _AT_EMPTY_PATH, _AT_RECURSIVE = -100, 0x1000, 0x8000
_OPEN_TREE_CLONE, _OPEN_TREE_CLOEXEC = 1, os.O_CLOEXEC
_MOUNT_ATTR_IDMAP, _MOUNT_ATTR_NOSUID, _MOUNT_ATTR_NODEV = 0x00100000, 0x2, 0x4
_MOVE_MOUNT_F_EMPTY_PATH = 0x4
_libc = ctypes.CDLL(None, use_errno=True)
_libc.syscall.restype = ctypes.c_long


class _MountAttr(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64),
                ("propagation", ctypes.c_uint64), ("userns_fd", ctypes.c_uint64)]


def _check(result, what):
    if result < 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")
    return result


def idmapped_bind(source, target, userns_fd):
    tree = _check(_libc.syscall(ctypes.c_long(_SYS_OPEN_TREE), ctypes.c_int(_AT_FDCWD),
                                os.fsencode(source),
                                ctypes.c_uint(_OPEN_TREE_CLONE | _OPEN_TREE_CLOEXEC)),
                  f"open_tree {source}")
    try:
        attr = _MountAttr(_MOUNT_ATTR_IDMAP | _MOUNT_ATTR_NOSUID | _MOUNT_ATTR_NODEV, 0, 0,
                          userns_fd)
        _check(_libc.syscall(ctypes.c_long(_SYS_MOUNT_SETATTR), ctypes.c_int(tree), b"",
                             ctypes.c_uint(_AT_EMPTY_PATH), ctypes.byref(attr),
                             ctypes.c_size_t(ctypes.sizeof(attr))), "mount_setattr")
        _check(_libc.syscall(ctypes.c_long(_SYS_MOVE_MOUNT), ctypes.c_int(tree), b"",
                             ctypes.c_int(_AT_FDCWD), os.fsencode(target),
                             ctypes.c_uint(_MOVE_MOUNT_F_EMPTY_PATH)), f"move_mount {target}")
    finally:
        os.close(tree)


def user_namespace_fd():
    """A user namespace mapping uid and gid 0 to 65534 (any mapping will do)."""
    holder = subprocess.Popen(["unshare", "--user", "--", "sleep", "600"])
    try:
        ns_path = f"/proc/{holder.pid}/ns/user"
        for _ in range(1000):
            if os.readlink(ns_path) != os.readlink("/proc/self/ns/user"):
                break
            time.sleep(0.001)
        with open(f"/proc/{holder.pid}/uid_map", "w") as f:
            f.write("0 65534 1\n")
        with open(f"/proc/{holder.pid}/setgroups", "w") as f:
            f.write("deny")
        with open(f"/proc/{holder.pid}/gid_map", "w") as f:
            f.write("0 65534 1\n")
        return os.open(ns_path, os.O_RDONLY | os.O_CLOEXEC)
    finally:
        holder.kill()
        holder.wait()


def resources_rate(mcp, reads, exports):
    """Runs inside a private mount namespace: mounts, measures, and leaves the
    mounts to die with the namespace."""
    top = "/var/lib/opencode-agent" if os.path.isdir("/var/lib/opencode-agent") else "/var/lib"
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", top], check=True)
    os.makedirs(CODING_ROOT)
    hosts = tempfile.mkdtemp(prefix="mcp-bench-hosts-")
    try:
        userns = user_namespace_fd()
        for i in range(exports):
            source = os.path.join(hosts, f"project-{i}")
            target = os.path.join(CODING_ROOT, f"project-{i}")
            os.mkdir(source)
            os.mkdir(target)
            idmapped_bind(source, target, userns)
        os.close(userns)
        request = (b'{"jsonrpc":"2.0","id":1,"method":"resources/read",'
                   b'"params":{"uri":"quarro://exports"}}\n')
        check = subprocess.run([mcp], input=request, capture_output=True, check=True).stdout
        listed = check.count(b'\\"name\\"')
        if listed != exports:
            raise RuntimeError(f"quarro-mcp listed {listed} exports, expected {exports}")
        return rate([mcp], request * reads)
    finally:
        subprocess.run(["umount", "-R", CODING_ROOT], capture_output=True)
        shutil.rmtree(hosts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("QUARRO_BUILD_DIR",
                                                              os.path.join(SOURCE_DIR, "build",
                                                                           "bench")))
    parser.add_argument("--pings", type=int, default=100_000)
    parser.add_argument("--reads", type=int, default=2_000)
    parser.add_argument("--exports", type=int, default=100)
    parser.add_argument("--inside-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    mcp = os.path.join(os.path.abspath(args.build_dir), "mcp", "quarro-mcp")

    if args.inside_namespace:
        print(f"{resources_rate(mcp, args.reads, args.exports):.0f}")
        return 0

    pings = b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % (i + 1)
                     for i in range(args.pings))
    ours = rate([mcp], pings)
    print(f"quarro-mcp   ping:            {ours:12,.0f} messages/s ({args.pings:,} pings)")

    if shutil.which("node") and shutil.which("npm"):
        work = sdk_directory(os.path.abspath(args.build_dir))
        theirs = rate(["node", "sdk_ping_server.mjs"], pings, cwd=work)
        print(f"MCP SDK      ping:            {theirs:12,.0f} messages/s ({args.pings:,} pings)")
        print(f"ratio quarro-mcp / SDK (ping): {ours / theirs:11.1f}x")
    else:
        print("node/npm not installed: no SDK comparison")

    if os.geteuid() == 0:
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "--", sys.executable,
             os.path.abspath(__file__), "--inside-namespace", "--build-dir", args.build_dir,
             "--reads", str(args.reads), "--exports", str(args.exports)],
            capture_output=True, text=True)
        if result.returncode != 0:
            print("resources/read: not measured:", result.stderr.strip().splitlines()[-1:])
        else:
            reads = float(result.stdout.strip())
            print(f"quarro-mcp   resources/read:  {reads:12,.0f} messages/s "
                  f"({args.reads:,} reads, {args.exports} live exports)")
    else:
        print("resources/read: not measured (needs root for the mounts)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
