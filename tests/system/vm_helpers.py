"""Helpers of the quarro-vm system tests: the program copied where every
account can read it, runs as a test account with an exact environment,
snapshots of directory trees, stand-ins for the libvirt side, and a loopback
HTTP server for the base image.

The stand-ins exist because this machine cannot boot a guest under libvirt:
`virsh` records every call and answers define, start, domstate, dominfo,
destroy, undefine, list and version the way libvirt does, keeping its domains in
a JSON file; `ssh` and `ssh-keyscan` answer as a booted guest would. A real
guest boot is not covered by these tests. Everything else (sudo, install, rm,
qemu-img, cloud-localds, virt-xml-validate, ssh-keygen, curl, ss) is real."""

import hashlib
import http.server
import json
import os
import pathlib
import shutil
import stat
import subprocess
import tempfile
import threading

from harness import processes

SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PYTHON = "/usr/bin/python3"


def built_program(build_dir, relative):
    path = pathlib.Path(build_dir) / relative
    return path if path.is_file() else None


def copy_for_everyone(programs, directory):
    """Copies {name: path} into `directory` (made 0755); returns {name: copy}."""
    os.chmod(directory, 0o755)
    copies = {}
    for name, path in programs.items():
        shutil.copy2(path, directory / name)
        os.chmod(directory / name, 0o755)
        copies[name] = directory / name
    return copies


def make_dir(path, owner=None, mode=0o755):
    path = pathlib.Path(path)
    path.mkdir(parents=True, exist_ok=True)
    if owner is not None:
        os.chown(path, owner.uid, owner.gid)
    os.chmod(path, mode)
    return path


def run_as(user, argv, env, cwd=None, timeout=120):
    """Runs argv as the harness User `user` (uid, gid, no extra groups, umask
    022) with exactly `env`."""
    if processes.MARKER in os.environ:
        env = dict(env, **{processes.MARKER: os.environ[processes.MARKER]})
    return subprocess.run([os.fspath(a) for a in argv], env=env, cwd=cwd or "/",
                          capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, user=user.uid, group=user.gid,
                          extra_groups=[], umask=0o022)


def snapshot(*roots):
    """Everything about the trees below `roots` that a change would show: type,
    owner, mode, size, modification time and content digest of every entry."""
    seen = {}
    for root in roots:
        root = pathlib.Path(root)
        if not os.path.lexists(root):
            seen[os.fspath(root)] = None
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            for name in [""] + dirnames + filenames:
                path = os.path.join(dirpath, name) if name else dirpath
                st = os.lstat(path)
                digest = None
                if stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()
                elif stat.S_ISLNK(st.st_mode):
                    digest = os.readlink(path)
                seen[path] = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_gid,
                              stat.S_IMODE(st.st_mode), st.st_size, st.st_mtime_ns, digest)
    return seen


def write_script(path, text):
    path = pathlib.Path(path)
    path.write_text(text)
    os.chmod(path, 0o755)
    return path


VIRSH_STANDIN = r'''#!/usr/bin/python3
# A recording stand-in for virsh: answers like libvirt 9 in the C locale.
import json, os, re, sys
SQUATTER = """
import os, socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
open(sys.argv[2] + ".ready", "w").close()
deadline = time.monotonic() + 120
while not os.path.exists(sys.argv[2] + ".stop") and time.monotonic() < deadline:
    time.sleep(0.05)
"""
base = os.path.dirname(os.path.abspath(__file__))
state_file = os.path.join(base, "virsh-state.json")
with open(os.path.join(base, "virsh.log"), "a") as log:
    log.write(" ".join(sys.argv[1:]) + "\n")
args = sys.argv[1:]
if args[:1] == ["-c"]:
    args = args[2:]
try:
    with open(state_file) as f:
        domains = json.load(f)
except FileNotFoundError:
    domains = {}
def save():
    with open(state_file, "w") as f:
        json.dump(domains, f)
def missing(name):
    sys.stderr.write(f"error: failed to get domain '{name}'\n")
    sys.exit(1)
command, rest = (args[0], args[1:]) if args else ("", [])
fail = os.environ.get("VIRSH_FAIL_DOMINFO", "")
if command == "version":
    print("Compiled against library: libvirt 9.0.0\nUsing library: libvirt 9.0.0\n")
elif command == "define":
    text = open(rest[0]).read()
    name = re.search(r"<name>([^<]*)</name>", text).group(1)
    port = re.search(r"<range start='(\d+)'", text).group(1)
    domains[name] = {"state": "shut off", "port": int(port)}
    save()
    squat = os.environ.get("SQUAT_AT_DEFINE")
    if squat and not os.path.exists(squat + ".ready"):
        # Someone takes the port between quarro vm's check and the start.
        import subprocess, time
        subprocess.Popen([sys.executable, "-c", SQUATTER, port, squat], start_new_session=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
        while not os.path.exists(squat + ".ready"):
            time.sleep(0.01)
    print(f"Domain '{name}' defined from {rest[0]}\n")
elif command == "start":
    if rest[0] not in domains: missing(rest[0])
    # passt binds the forwarded port on 127.0.0.1, or the domain does not start.
    import socket
    port = domains[rest[0]]["port"]
    probe = socket.socket()
    try:
        probe.bind(("127.0.0.1", port))
    except OSError:
        sys.stderr.write(f"error: Failed to start domain '{rest[0]}'\nerror: internal error: "
                         f"passt: Failed to bind port {port}: Address already in use\n")
        sys.exit(1)
    finally:
        probe.close()
    domains[rest[0]]["state"] = "running"; save()
    print(f"Domain '{rest[0]}' started\n")
elif command == "domstate":
    if rest[0] not in domains: missing(rest[0])
    print(domains[rest[0]]["state"] + "\n")
elif command == "dominfo":
    if rest[0] and rest[0] == fail:
        sys.stderr.write("error: internal error: cannot talk to the hypervisor\n"); sys.exit(1)
    if rest[0] not in domains: missing(rest[0])
    print(f"Id:             1\nName:           {rest[0]}\nState:          {domains[rest[0]]['state']}\n")
elif command == "shutdown":
    # An ACPI power button press; a guest that handles it powers off.
    if rest[0] not in domains: missing(rest[0])
    with open(os.path.join(base, "shutdowns"), "a") as log:
        log.write(rest[0] + "\n")
    if not os.environ.get("GUEST_IGNORES_ACPI"):
        domains[rest[0]]["state"] = "shut off"; save()
    print(f"Domain '{rest[0]}' is being shutdown\n")
elif command == "destroy":
    if rest[0] not in domains: missing(rest[0])
    if domains[rest[0]]["state"] != "running":
        sys.stderr.write(f"error: Failed to destroy domain '{rest[0]}'\n"
                         "error: Requested operation is not valid: domain is not running\n")
        sys.exit(1)
    domains[rest[0]]["state"] = "shut off"; save()
    print(f"Domain '{rest[0]}' destroyed\n")
elif command == "undefine":
    if rest[0] not in domains: missing(rest[0])
    del domains[rest[0]]; save()
    print(f"Domain '{rest[0]}' has been undefined\n")
elif command == "list" and "--name" in rest:
    for name in sorted(domains):
        print(name)
    print()
else:
    sys.stderr.write(f"error: unknown command: '{command}'\n"); sys.exit(1)
'''

# ssh as a booted guest answers it: `true` and the cloud-init wait succeed.
SSH_STANDIN = r'''#!/usr/bin/python3
import json, os, sys
base = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(base, "ssh.log"), "a") as log:
    log.write(" ".join(sys.argv[1:]) + "\n")
args = sys.argv[1:]
sys.exit(int(os.environ.get("SSH_STANDIN_STATUS", "0")))
'''

KEYSCAN_STANDIN = r'''#!/bin/sh
# ssh-keyscan of a guest: one ed25519 host key line for the port asked for
# (nothing with KEYSCAN_EMPTY=1, as when the guest's sshd is not ready).
[ "$KEYSCAN_EMPTY" = 1 ] && exit 1
echo "[127.0.0.1]:$2 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHostKeyOfTheGuestForTestsOnly0000000000000"
'''


class Standins:
    """A directory of stand-ins, first on PATH: a sudo that hands `virsh` to the
    stand-in (sudo's secure_path would not find it) and everything else to the
    real sudo; virsh, ssh and ssh-keyscan as above; systemctl reporting the
    libvirt socket enabled; getent that knows the group kvm; and empty
    qemu-system-x86_64 and passt, which only need to exist."""

    def __init__(self, directory):
        self.dir = make_dir(directory, mode=0o755)
        write_script(self.dir / "virsh", VIRSH_STANDIN)
        write_script(self.dir / "ssh", SSH_STANDIN)
        write_script(self.dir / "ssh-keyscan", KEYSCAN_STANDIN)
        # virsh runs as root, as the real one would (it reads the domain's
        # definition from the private run directory), with the test's knobs.
        write_script(self.dir / "sudo",
                     "#!/bin/sh\nif [ \"$1\" = virsh ]; then shift; exec /usr/bin/sudo env"
                     " GUEST_IGNORES_ACPI=\"$GUEST_IGNORES_ACPI\""
                     " VIRSH_FAIL_DOMINFO=\"$VIRSH_FAIL_DOMINFO\" SQUAT_AT_DEFINE=\"$SQUAT_AT_DEFINE\""
                     " \"$(dirname \"$0\")/virsh\""
                     " \"$@\"; fi\nexec /usr/bin/sudo \"$@\"\n")
        write_script(self.dir / "systemctl", "#!/bin/sh\nexit 0\n")
        write_script(self.dir / "getent",
                     "#!/bin/sh\nif [ \"$1 $2\" = 'group kvm' ]; then echo 'kvm:x:4242:'; exit 0; fi\n"
                     "exec /usr/bin/getent \"$@\"\n")
        write_script(self.dir / "qemu-system-x86_64", "#!/bin/sh\nexit 0\n")
        write_script(self.dir / "passt", "#!/bin/sh\nexit 0\n")
        for name in ("virsh-state.json", "virsh.log", "ssh.log", "shutdowns"):
            (self.dir / name).write_text("{}" if name.endswith(".json") else "")
            os.chmod(self.dir / name, 0o666)

    def path(self):
        return f"{self.dir}:{SYSTEM_PATH}"

    def domains(self):
        return json.loads((self.dir / "virsh-state.json").read_text())

    def set_domains(self, domains):
        (self.dir / "virsh-state.json").write_text(json.dumps(domains))

    def virsh_calls(self):
        return (self.dir / "virsh.log").read_text().splitlines()

    def ssh_calls(self):
        return (self.dir / "ssh.log").read_text().splitlines()


class ImageServer:
    """A loopback HTTP server on 127.0.0.1 serving one directory, in a thread
    of the test process; stopped with stop()."""

    def __init__(self, directory):
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(
            *a, directory=os.fspath(directory), **k)
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"http://127.0.0.1:{self.server.server_address[1]}/{name}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def make_base_image(path):
    """A small real qcow2 image; returns (sha512, size)."""
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", os.fspath(path), "64M"], check=True)
    data = pathlib.Path(path).read_bytes()
    return hashlib.sha512(data).hexdigest(), len(data)


def temp_dir(prefix):
    return pathlib.Path(tempfile.mkdtemp(prefix=prefix))


def run_on_terminal(user, argv, env, timeout=300):
    """Runs argv as `user` (as run_as does) on a terminal of its own: a new
    session whose controlling terminal is a fresh pseudo-terminal, which is
    also its standard input, output and error, as when a person types the
    command. Returns (exit status, everything written to the terminal)."""
    import fcntl
    import pty
    import select
    import termios
    import time
    if processes.MARKER in os.environ:
        env = dict(env, **{processes.MARKER: os.environ[processes.MARKER]})
    leader, follower = pty.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    child = subprocess.Popen([os.fspath(a) for a in argv], env=env, cwd="/", stdin=follower,
                             stdout=follower, stderr=follower, user=user.uid, group=user.gid,
                             extra_groups=[], umask=0o022, preexec_fn=take_terminal)
    os.close(follower)
    output = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([leader], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(leader, 65536)
                except OSError:  # EIO: every holder of the terminal is gone
                    break
                if not chunk:
                    break
                output += chunk
            elif child.poll() is not None:
                break
        else:
            child.kill()
        return child.wait(timeout=30), output.decode(errors="replace")
    finally:
        os.close(leader)


STEP_WATCHER = r"""
import json, os, sys, time
marker, report, stop = sys.argv[1].encode(), sys.argv[2], sys.argv[3]
me, uid, seen = os.getpid(), os.getuid(), set()
with open(report, "w") as out:
    while not os.path.exists(stop):
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in seen or int(entry) == me:
                continue
            pid = int(entry)
            try:
                if os.stat(f"/proc/{pid}").st_uid != uid:
                    continue
                command = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
                if marker not in b" ".join(command):
                    continue
                fds = {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
                fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            seen.add(pid)
            out.write(json.dumps({"pid": pid, "command": b" ".join(command).decode(errors="replace"),
                                  "fds": fds, "session": int(fields[3]),
                                  "tty_nr": int(fields[4])}) + "\n")
            out.flush()
"""


class AgentStepWatcher:
    """The agent watching for its own processes that quarro vm starts (those
    whose command line contains `marker`) and looking at what they hold: the
    targets of their descriptors and their controlling terminal, as any
    process of the agent's uid may. Started as the agent; stop() ends it and
    returns what it saw, one dict per process."""

    def __init__(self, agent, marker, directory):
        self.dir = make_dir(directory, agent, 0o755)
        self.report = self.dir / "seen.jsonl"
        self.stop_file = self.dir / "stop"
        env = {processes.MARKER: os.environ.get(processes.MARKER, "")}
        self.process = subprocess.Popen(
            [PYTHON, "-c", STEP_WATCHER, marker, os.fspath(self.report), os.fspath(self.stop_file)],
            env=env, stdin=subprocess.DEVNULL, user=agent.uid, group=agent.gid, extra_groups=[])
        import time
        while not self.report.exists():
            time.sleep(0.01)

    def stop(self):
        self.stop_file.write_text("")
        try:
            self.process.wait(timeout=30)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        return [json.loads(line) for line in self.report.read_text().splitlines()]


def terminal_held(seen):
    """The entries of AgentStepWatcher.stop() that had a controlling terminal
    or a descriptor on a terminal."""
    return [entry for entry in seen
            if entry["tty_nr"] != 0 or any(target.startswith(("/dev/pts", "/dev/tty", "/dev/console"))
                                           for target in entry["fds"].values())]
