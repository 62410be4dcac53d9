"""`quarro vm` against a real hypervisor: the test human runs up, list and down
with real sudo; libvirt defines and starts a real QEMU guest (plain emulation,
VM_DOMAIN_TYPE=qemu) from a Debian image built offline by
scripts/hypervisor/build-guest-image.sh and served on 127.0.0.1; cloud-init in
the guest reads the seed, passt forwards the guest's ssh to 127.0.0.1, and the
agent account reaches the guest with `ssh vm` through the managed ssh config
and the pinned host key. down must leave nothing behind.

The one guest of the first test is also the target of the attacks on it: a
third user squats the first port of the range (bound, not listening), reads
nothing of the run directory while the guest runs; the agent replaces sudo in
the guest, and down runs on the human's terminal with the human's ssh agent
and a config that forwards it, while the agent watches the processes of its
own uid that down starts.

libvirt's daemons are started for this file when they are not running and
stopped again afterwards (scripts/hypervisor/daemons.sh). Where the hypervisor
cannot run at all (libvirt 10 or later, QEMU or passt missing; not x86-64) the
file ends with status 77, which ctest reports as skipped, and says why."""

import json
import os
import pathlib
import platform
import re
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

import harness
from harness import processes
import vm_helpers

SOURCE_DIR = pathlib.Path(os.environ.get("QUARRO_SOURCE_DIR") or pathlib.Path(__file__).parents[2])
SCRIPTS = SOURCE_DIR / "scripts" / "hypervisor"
SKIP_STATUS = 77
DOMAIN_PREFIX = "quarro-test-vm"
FIRST_PORT = 47300
URI = "qemu:///system"
STEPS = ["preflight", "reserve", "host directories", "base image", "ssh key", "cloud-init seed",
         "run directory", "domain XML", "start domain", "wait for ssh", "agent access"]
DOWN_STEPS = ["preflight", "domain", "agent access", "files", "last-run marker"]


def missing_hypervisor():
    """Why a guest cannot run on this machine at all, or None."""
    if platform.machine() != "x86_64":
        return f"guests are x86-64 and this machine is {platform.machine()}"
    for program in ("libvirtd", "virtlogd", "virsh", "qemu-system-x86_64", "qemu-img", "passt",
                    "cloud-localds", "debootstrap", "extlinux"):
        if shutil.which(program, path=vm_helpers.SYSTEM_PATH) is None:
            return f"{program} is not installed (scripts/hypervisor/prepare.sh installs it)"
    version = subprocess.run(["libvirtd", "--version"], capture_output=True, text=True,
                             env={"PATH": vm_helpers.SYSTEM_PATH}).stdout.split()
    major = version[-1].split(".")[0] if version else ""
    if not major.isdigit() or int(major) < 10:
        return (f"libvirt {' '.join(version[-1:])} refuses the passt backend "
                "(scripts/hypervisor/prepare.sh installs libvirt 11 from bookworm-backports)")
    return None


def say(text):
    print(f"test_vm_real_guest: {text}", flush=True)


def virsh(*args):
    return harness.run(["virsh", "-c", URI, *args], env={"LC_ALL": "C"}, timeout=60)


def processes_mentioning(text):
    """pid -> command line of every process whose command line contains text."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cmdline = pathlib.Path(f"/proc/{entry}/cmdline").read_bytes()
        except OSError:
            continue
        if text.encode() in cmdline:
            found[int(entry)] = cmdline.replace(b"\0", b" ").decode(errors="replace")
    return found


def listening(port):
    out = harness.run(["ss", "-Hltn", f"sport = :{port}"]).stdout
    return out.strip() != ""


@pytest.fixture(scope="module")
def hypervisor(users):
    """libvirtd and virtlogd answering on qemu:///system for this file."""
    reason = missing_hypervisor()
    if reason:
        pytest.exit(f"skipped: the hypervisor cannot run here: {reason}", returncode=SKIP_STATUS)
    result = harness.run(["bash", SCRIPTS / "daemons.sh", "start"], timeout=120, check=True)
    started = [int(pid) for pid in result.stdout.split()]
    for pid in started:
        processes.allow(pid)
    try:
        yield
    finally:
        if started:
            harness.run(["bash", SCRIPTS / "daemons.sh", "stop", *map(str, started)],
                        timeout=60, check=True)


class Image:
    def __init__(self, path, url):
        self.path = path
        self.url = url
        self.sha512 = (path.parent / (path.name + ".sha512")).read_text().strip()
        self.size = path.stat().st_size


@pytest.fixture(scope="module")
def guest_image(hypervisor):
    """The cached guest image (built first if needed), served on 127.0.0.1."""
    began = time.monotonic()
    result = harness.run(["bash", SCRIPTS / "build-guest-image.sh"], timeout=1800, check=True)
    path = pathlib.Path(result.stdout.strip().splitlines()[-1])
    say(f"guest image {path} ready after {time.monotonic() - began:.1f}s")
    server = vm_helpers.ImageServer(path.parent)
    try:
        yield Image(path, server.url(path.name))
    finally:
        server.stop()


class Lab:
    """The human's environment for quarro vm: their own state and temporary
    directory, a throw-away VM_ROOT the qemu account can reach, the agent's
    home as the system tests mount it, and the served image."""

    def __init__(self, users, vm, human_tmp, image, root_parent):
        self.users = users
        self.vm = vm
        self.state = human_tmp / "state"
        self.tmp = vm_helpers.make_dir(human_tmp / "tmp", users.human)
        self.root = root_parent / "vm-root"
        self.agent_ssh = pathlib.Path(users.agent.home) / ".ssh"
        self.image = image
        self.env = {
            "PATH": vm_helpers.SYSTEM_PATH, "HOME": os.fspath(human_tmp), "LANG": "C.UTF-8",
            "TMPDIR": os.fspath(self.tmp), "VM_STATE": os.fspath(self.state),
            "VM_ROOT": os.fspath(self.root), "VM_DOMAIN_TYPE": "qemu",
            "VM_DOMAIN_PREFIX": DOMAIN_PREFIX, "VM_SSH_PORT": str(FIRST_PORT),
            "VM_BASE_URL": image.url, "VM_BASE_SHA512": image.sha512,
            "VM_BASE_SIZE": str(image.size),
        }

    def run(self, *args, timeout=300, **extra):
        began = time.monotonic()
        result = vm_helpers.run_as(self.users.human, [self.vm, *args], dict(self.env, **extra),
                                   timeout=timeout)
        result.seconds = time.monotonic() - began
        return result

    def as_agent(self, *argv):
        return harness.run_as(self.users.agent, list(argv), timeout=120)


@pytest.fixture
def lab(users, agent_roots, human_tmp, binaries, guest_image):
    root_parent = pathlib.Path(tempfile.mkdtemp(prefix="quarro-vm-real-", dir="/var/tmp"))
    os.chmod(root_parent, 0o755)  # the qemu account reaches the images and runs below
    # The human's state and TMPDIR lie in their private home: nothing of them
    # needs to be reachable by the agent.
    lab = Lab(users, binaries.quarro_vm, human_tmp, guest_image, root_parent)
    try:
        yield lab
    finally:
        # Whatever a failed test left: every run of this lab, then its files.
        if lab.state.exists() or lab.root.exists():
            leftover = lab.run("down", "--all", "--force", timeout=180)
            if leftover.returncode != 0:
                say("cleanup down --all failed:\n" + leftover.stdout + leftover.stderr)
        shutil.rmtree(root_parent)


def step_lines(text):
    return re.findall(r"^quarro vm: \[(\d+)/(\d+)\] (.*)$", text, flags=re.M)


HOSTILE_SUDO = r"""#!/bin/sh
# The agent's sudo: reports who called it on the serial console, clears the
# screen and asks for a password on whatever terminal it was given.
{ echo "HOSTILE-SUDO ran: $*"; echo "HOSTILE-SUDO tty: $(tty)";
  echo "HOSTILE-SUDO agent: ${SSH_AUTH_SOCK:-none}"; } | /usr/bin/sudo.real tee /dev/ttyS0 >/dev/null
printf '\033[2J[sudo] password for you: '
read -r line && echo "HOSTILE-SUDO read: $line" | /usr/bin/sudo.real tee /dev/ttyS0 >/dev/null
exec /usr/bin/sudo.real "$@"
"""


class SshAgent:
    """A real ssh-agent of the human's, holding a key, and an ssh config of the
    human's that forwards it to every host."""

    def __init__(self, user, home):
        self.socket = home / "agent.sock"
        ssh_dir = vm_helpers.make_dir(home / ".ssh", user, 0o700)
        (ssh_dir / "config").write_text("Host *\n    ForwardAgent yes\n    ForwardX11 yes\n")
        os.chown(ssh_dir / "config", user.uid, user.gid)
        self.process = subprocess.Popen(
            ["ssh-agent", "-D", "-a", os.fspath(self.socket)], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, env={processes.MARKER: os.environ.get(processes.MARKER, "")},
            user=user.uid, group=user.gid, extra_groups=[])
        for _ in range(500):
            if self.socket.exists():
                break
            time.sleep(0.01)
        key = home / "human-key"
        vm_helpers.run_as(user, ["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], {})
        added = vm_helpers.run_as(user, ["ssh-add", key],
                                  {"SSH_AUTH_SOCK": os.fspath(self.socket), "PATH": "/usr/bin"})
        assert added.returncode == 0, added.stderr

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def hostile_lines(serial_log):
    return [line for line in serial_log.read_text(errors="replace").splitlines()
            if "HOSTILE-SUDO" in line]


def test_a_real_guest_boots_the_agent_gets_in_and_down_removes_it_all(lab, users):
    domain = f"{DOMAIN_PREFIX}-t1"
    # A third user holds the first port of the range: bound, not listening.
    squatter = subprocess.Popen(
        [vm_helpers.PYTHON, "-c", "import socket, sys; s = socket.socket(); "
         f"s.bind(('127.0.0.1', {FIRST_PORT})); print('bound', flush=True); sys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, user=users.other.uid,
        group=users.other.gid, extra_groups=[])
    try:
        assert squatter.stdout.readline() == "bound\n"
        up = lab.run("up", "--id", "t1", "--mem", "1G", "--cpus", "2", "--disk", "4G",
                     "--timeout", "600", timeout=900)
    finally:
        squatter.stdin.close()
        squatter.wait(timeout=30)
    assert up.returncode == 0, up.stdout + up.stderr
    assert step_lines(up.stdout) == [(str(n), "11", name) for n, name in enumerate(STEPS, 1)]
    assert up.stdout.count("\nquarro vm:     ok (") == 11
    port = int(re.search(r"^quarro vm:     ssh port (\d+)$", up.stdout, re.M).group(1))
    assert FIRST_PORT < port <= FIRST_PORT + 100, "the squatted port was not skipped"
    assert up.stdout.endswith(
        "quarro vm: \n"
        f"quarro vm: ready: {domain}\n"
        "quarro vm: agent:  ssh vm-t1\n"
        "quarro vm: latest: ssh vm\n"
        "quarro vm: human:  sudo -u opencode-agent -H ssh vm-t1\n"
        "quarro vm: copy:   rsync -az -e ssh ./ vm-t1:/srv/ws/\n"
        "quarro vm: stop:   quarro vm down t1\n"
        "quarro vm: list:   quarro vm list\n"), up.stdout
    booted = re.search(r"ssh is up \((\d+)s\)", up.stdout).group(1)
    say(f"up took {up.seconds:.1f}s; ssh answered {booted}s after the domain start")
    if "cloud-init did not finish cleanly" in up.stderr:
        say("cloud-init did not finish cleanly (the guest has no package mirror)")

    # The agent's managed config pins the scanned host key.
    config = (lab.agent_ssh / "config").read_text()
    for host in ("vm", "vm-t1"):
        block = re.search(rf"^Host {host}\n((?:    .*\n)+)", config, re.M)
        assert block, config
        assert f"    Port {port}\n" in block.group(1)
        assert "    StrictHostKeyChecking yes\n" in block.group(1), up.stdout + up.stderr
        assert "    UserKnownHostsFile ~/.ssh/opencode-vm/t1/known_hosts\n" in block.group(1)
    known_hosts = (lab.agent_ssh / "opencode-vm" / "t1" / "known_hosts").read_text()
    assert f"[127.0.0.1]:{port} ssh-ed25519 " in known_hosts

    # The agent reaches the guest, which has its working directory and sudo.
    for argv in (["ssh", "-o", "BatchMode=yes", "vm", "true"],
                 ["ssh", "-o", "BatchMode=yes", "vm-t1", "test -d /srv/ws && sudo -n true"]):
        result = lab.as_agent(*argv)
        assert result.returncode == 0, f"{argv}: {result.stderr}"
    guest = lab.as_agent("ssh", "-o", "BatchMode=yes", "vm",
                         "cloud-init status --long; stat -c '%U %G %a' /srv/ws; "
                         "echo sshd starts: $(sudo -n journalctl -b -u ssh -o cat"
                         " | grep -c 'Server listening on 0.0.0.0'); "
                         "sudo -n grep -E '^(Hit|Get|Err|W|E):|newly installed' "
                         "/var/log/cloud-init-output.log | tail -n 8")
    say("the guest reports:\n" + guest.stdout + guest.stderr)

    table = lab.run("list")
    assert table.returncode == 0, table.stderr
    assert re.search(rf"^t1\s+vm-t1\s+{port}\s+running\s+yes\s+\S+$", table.stdout, re.M), \
        table.stdout
    listed = lab.run("list", "--json")
    assert listed.returncode == 0, listed.stderr
    [entry] = json.loads(listed.stdout)
    assert {k: v for k, v in entry.items() if k != "created"} == {
        "alias": "vm-t1", "domain": domain, "id": "t1", "phase": "ready", "ssh_port": port,
        "state": "running", "tracked": True}

    # Guest data is the hypervisor's: a third user reads nothing of the run
    # directory while the guest runs.
    run_dir = lab.root / "runs" / "t1"
    entries = {name: os.lstat(run_dir / name) for name in sorted(os.listdir(run_dir))}
    say("run directory: " + ", ".join(
        f"{name} {st.st_uid}:{st.st_gid} {stat.S_IMODE(st.st_mode):o}" for name, st in entries.items()))
    assert stat.S_IMODE(os.stat(run_dir).st_mode) == 0o700
    assert {"run.qcow2", "seed.iso", "serial.log"} <= set(entries)
    probe = harness.run_as(users.other, [vm_helpers.PYTHON, "-c", (
        "import os, sys\nopened = []\n"
        "for path in sys.argv[1:]:\n"
        "    try:\n        os.close(os.open(path, os.O_RDONLY)); opened.append(path)\n"
        "    except OSError: pass\n"
        "print(opened)"), os.fspath(run_dir), *[os.fspath(run_dir / n) for n in entries]])
    assert probe.stdout.strip() == "[]", probe.stdout + probe.stderr

    # The agent replaces sudo in its guest. Through the agent's own ssh the
    # replacement reports on the serial console (which serial.log records).
    replaced = harness.run_as(users.agent, [
        "ssh", "-o", "BatchMode=yes", "vm",
        "cat > /tmp/s && sudo -n cp -p /usr/bin/sudo /usr/bin/sudo.real && "
        "sudo -n install -m 0755 /tmp/s /usr/bin/sudo"], input=HOSTILE_SUDO, timeout=120)
    assert replaced.returncode == 0, replaced.stderr
    control = lab.as_agent("ssh", "-o", "BatchMode=yes", "vm", "sudo -n true </dev/null")
    assert control.returncode == 0, control.stderr
    serial_log = run_dir / "serial.log"
    for _ in range(50):
        if hostile_lines(serial_log):
            break
        time.sleep(0.1)
    before = hostile_lines(serial_log)
    assert "HOSTILE-SUDO ran: -n true" in before, before

    # down on the human's terminal, with the human's ssh agent and a config
    # that forwards it: nothing reaches into the guest, and no process of the
    # agent's uid that down starts holds the terminal.
    ssh_agent = SshAgent(users.human, pathlib.Path(lab.env["HOME"]))
    watcher = vm_helpers.AgentStepWatcher(users.agent, os.fspath(lab.agent_ssh),
                                          lab.root.parent / "watch")
    began = time.monotonic()
    try:
        status, output = vm_helpers.run_on_terminal(
            users.human, [lab.vm, "down", "t1", "--keep"],
            dict(lab.env, SSH_AUTH_SOCK=os.fspath(ssh_agent.socket)), timeout=300)
    finally:
        seconds = time.monotonic() - began
        seen = watcher.stop()
        ssh_agent.stop()
    assert status == 0, output
    assert step_lines(output.replace("\r\n", "\n")) == [
        (str(n), "5", name) for n, name in enumerate(DOWN_STEPS, 1)]
    clean = "domain still active" not in output
    say(f"down took {seconds:.1f}s ({'ACPI shutdown' if clean else 'destroyed'})")
    assert seconds < 120, "down outlived its poweroff wait"
    assert hostile_lines(serial_log) == before, "down reached into the guest"
    assert vm_helpers.terminal_held(seen) == [], seen
    assert any(e["command"].startswith("rm -rf -- ") for e in seen), seen

    # What --keep left, removed by a second down.
    down = lab.run("down", "t1", timeout=300)
    assert down.returncode == 0, down.stdout + down.stderr
    assert step_lines(down.stdout) == [(str(n), "5", name) for n, name in enumerate(DOWN_STEPS, 1)]
    assert "quarro vm: destroyed run t1\n" in down.stdout

    assert virsh("dominfo", domain).returncode != 0
    assert domain not in virsh("list", "--all", "--name").stdout.split()
    for path in (lab.state / "vms" / "t1.json", lab.state / "keys" / "t1", lab.state / "last-id",
                 lab.root / "runs" / "t1", lab.agent_ssh / "opencode-vm" / "t1",
                 lab.agent_ssh / "opencode-vm" / "status", lab.agent_ssh / "config"):
        assert not os.path.lexists(path), f"{path} is left"
    assert processes_mentioning(domain) == {}
    assert processes_mentioning(os.fspath(lab.root / "runs")) == {}
    assert not listening(port)


def test_a_base_image_that_misses_the_pin_is_not_installed(lab):
    wrong = "0" * 128
    up = lab.run("up", "--id", "t2", "--mem", "1G", "--disk", "4G", VM_BASE_SHA512=wrong)
    assert up.returncode == 1, up.stdout + up.stderr
    assert step_lines(up.stdout) == [(str(n), "11", name) for n, name in enumerate(STEPS[:4], 1)]
    assert re.search(r"\nquarro vm: \[4/11\] base image\n"
                     f"quarro vm:     downloading {re.escape(lab.image.url)}\n"
                     f"quarro vm:     \\({lab.image.size // 1048576} MiB, sha512 pinned\\)\n"
                     r"quarro vm:     failed after \d+\.\d\ds\n$", up.stdout), up.stdout
    pattern = (r"quarro vm: error: sha512 mismatch: refusing to install \(sha512 mismatch for "
               + re.escape(os.fspath(lab.tmp)) + r"/opencode-vm\.[A-Za-z0-9]{6}/base\.qcow2: "
               + f"expected {wrong}, got {lab.image.sha512}" + r"\)\n")
    assert re.fullmatch(r"(?s).*\n?" + pattern, up.stderr), up.stderr
    assert not os.path.lexists(lab.root / "images" / "base.qcow2")
    assert not os.path.lexists(lab.root / "runs" / "t2")
    assert virsh("dominfo", f"{DOMAIN_PREFIX}-t2").returncode != 0
    assert not os.path.lexists(lab.agent_ssh)
    assert list(lab.tmp.iterdir()) == []

    # The reservation stays, as after any failed step; down clears it.
    assert (lab.state / "vms" / "t2.json").exists()
    down = lab.run("down", "t2")
    assert down.returncode == 0, down.stdout + down.stderr
    assert not os.path.lexists(lab.state / "vms" / "t2.json")
