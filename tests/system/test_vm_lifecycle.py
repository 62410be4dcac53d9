"""`quarro vm up`, `down` and `list` for real, as the test human, against the
real programs of this machine: sudo (NOPASSWD for the human), install and rm
into a throw-away agent home owned by opencode-agent, curl downloading a small
real qcow2 base image from a loopback HTTP server and its SHA-512 pin (match
and mismatch), qemu-img building the overlay, cloud-localds building seed.iso,
virt-xml-validate checking the domain, ssh-keygen making the run key.

libvirt and the guest are stand-ins (see vm_helpers): `virsh` records its calls
and keeps its domains in a file, `ssh` and `ssh-keyscan` answer as a booted
guest would. A real guest boot is not covered here. The machine-wide paths are
all redirected into the test's own temporary directory through VM_ROOT,
VM_STATE, VM_AGENT_HOME and TMPDIR, and removed afterwards."""

import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import threading

import pytest

import vm_helpers

USER_CONFIG = ("Host github.com\n    User git\n"
               "# >>> opencode-vm:run:stale >>>\nHost vm-stale\n# <<< opencode-vm:run:stale <<<\n"
               "Host *\n    ServerAliveInterval 30\n")
PYTHON_ABS = vm_helpers.PYTHON
USER_LINES = "Host github.com\n    User git\nHost *\n    ServerAliveInterval 30\n"


class Lab:
    def __init__(self, users, vm, base):
        self.users = users
        self.base = base
        self.vm = vm
        self.standins = vm_helpers.Standins(base / "standins")
        self.home = vm_helpers.make_dir(base / "human", users.human)
        self.state = self.home / "state"
        self.tmp = vm_helpers.make_dir(base / "tmp", users.human)
        self.agent_home = vm_helpers.make_dir(base / "agent-home", users.agent, 0o700)
        self.root = base / "vm-root"
        serve = vm_helpers.make_dir(base / "serve")
        self.image = serve / "base.qcow2"
        self.sha512, self.size = vm_helpers.make_base_image(self.image)
        self.server = vm_helpers.ImageServer(serve)
        self.env = {
            "PATH": self.standins.path(), "HOME": os.fspath(self.home), "LANG": "C.UTF-8",
            "TMPDIR": os.fspath(self.tmp), "VM_STATE": os.fspath(self.state),
            "VM_ROOT": os.fspath(self.root), "VM_AGENT_HOME": os.fspath(self.agent_home),
            "VM_QEMU_USER": users.other.name, "VM_BASE_URL": self.server.url("base.qcow2"),
            "VM_BASE_SHA512": self.sha512, "VM_BASE_SIZE": str(self.size),
            "VM_SSH_PORT": "47100",
        }

    def run(self, *args, **extra):
        return vm_helpers.run_as(self.users.human, [self.vm, *args], dict(self.env, **extra),
                                 timeout=300)

    def up(self, run_id, **extra):
        result = self.run("up", "--id", run_id, "--mem", "1G", "--disk", "1G", "--timeout", "60",
                          **extra)
        assert result.returncode == 0, result.stdout + result.stderr
        return result

    def write_record(self, run_id, phase="ready", started=1, port=47001):
        vms = vm_helpers.make_dir(self.state / "vms", self.users.human)
        os.chown(self.state, self.users.human.uid, self.users.human.gid)
        path = vms / f"{run_id}.json"
        path.write_text(json.dumps({"alias": f"vm-{run_id.lower()}", "created": "c",
                                    "domain": f"opencode-vm-{run_id}", "id": run_id,
                                    "phase": phase, "port": port, "started": started,
                                    "strict": True}, indent=2, sort_keys=True) + "\n")
        os.chown(path, self.users.human.uid, self.users.human.gid)

    def agent_file(self, *parts):
        return self.agent_home.joinpath(".ssh", *parts)

    def close(self):
        self.server.stop()


@pytest.fixture
def lab(users):
    if not os.path.exists("/dev/kvm"):
        pytest.skip("/dev/kvm is missing: up stops at its first check")
    vm = vm_helpers.built_program(os.environ.get("QUARRO_BUILD_DIR") or "", "vm/quarro-vm")
    if vm is None:
        pytest.skip("quarro-vm is not built (run through ctest)")
    for program in ("qemu-img", "cloud-localds", "virt-xml-validate", "ssh-keygen", "curl"):
        if not shutil.which(program, path=vm_helpers.SYSTEM_PATH):
            pytest.skip(f"{program} is missing: run scripts/prepare-machine.sh")
    base = vm_helpers.temp_dir("quarro-vm-lab-")
    os.chmod(base, 0o755)
    lab = None
    try:
        programs = vm_helpers.copy_for_everyone({"quarro-vm": vm}, vm_helpers.make_dir(base / "bin"))
        lab = Lab(users, programs["quarro-vm"], base)
        yield lab
    finally:
        if lab is not None:
            lab.close()
        shutil.rmtree(base)


def owner_mode(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def block(marker, host, run_id, port, checking="yes"):
    return (f"# >>> opencode-vm:{marker} >>>\n"
            "# managed by quarro vm; quarro vm down removes this block\n"
            f"Host {host}\n    HostName 127.0.0.1\n    Port {port}\n    User agent\n"
            f"    IdentityFile ~/.ssh/opencode-vm/{run_id}/id_ed25519\n    IdentitiesOnly yes\n"
            f"    StrictHostKeyChecking {checking}\n"
            f"    UserKnownHostsFile ~/.ssh/opencode-vm/{run_id}/known_hosts\n    LogLevel ERROR\n"
            f"# <<< opencode-vm:{marker} <<<\n")


def record_of(lab, run_id):
    return json.loads((lab.state / "vms" / f"{run_id}.json").read_text())


def test_up_list_down(lab):
    users = lab.users
    human, agent, other = users.human, users.agent, users.other
    agent_ids = (agent.uid, agent.gid)
    ssh_dir = vm_helpers.make_dir(lab.agent_home / ".ssh", agent, 0o700)
    (ssh_dir / "config").write_text(USER_CONFIG)
    os.chown(ssh_dir / "config", *agent_ids)
    os.chmod(ssh_dir / "config", 0o600)

    first = lab.up("one")
    out = first.stdout
    # curl's progress bar and virt-xml-validate's verdict reach the terminal
    # as they are; quarro vm itself has nothing to warn about.
    assert "quarro vm: " not in first.stderr, first.stderr
    assert "domain.xml validates\n" in first.stderr
    for line in (f"quarro vm:     downloading {lab.server.url('base.qcow2')}\n",
                 f"quarro vm:     ({lab.size // 1048576} MiB, sha512 pinned)\n",
                 "quarro vm: [8/11] domain XML\nquarro vm:     ok (",
                 "quarro vm:     agent alias vm-one is ready\n",
                 "quarro vm: ready: opencode-vm-one\n",
                 "quarro vm: human:  sudo -u opencode-agent -H ssh vm-one\n"):
        assert line in out, line
    assert re.search(r"quarro vm:     ssh is up \(\d+s\); waiting for cloud-init\n", out)
    assert re.search(r"quarro vm: \[11/11\] agent access\n(.*\n)*quarro vm:     ok \(\d+\.\d\ds\)\n"
                     r"quarro vm: \nquarro vm: ready", out)
    port1 = int(re.search(r"ssh port (\d+)\n", out).group(1))
    assert 47100 <= port1 <= 47200

    # The base image: downloaded, pinned, installed root-owned.
    base_image = lab.root / "images" / "base.qcow2"
    assert owner_mode(base_image) == (0, 0, 0o644)
    assert base_image.read_bytes() == lab.image.read_bytes()
    for directory in (lab.root, lab.root / "images", lab.root / "runs"):
        assert owner_mode(directory) == (0, 0, 0o755)

    # The run directory, owned by the qemu user, with a real overlay and seed.
    run_dir = lab.root / "runs" / "one"
    assert owner_mode(run_dir) == (other.uid, other.gid, 0o700)
    assert sorted(os.listdir(run_dir)) == ["domain.xml", "meta.env", "run.qcow2", "seed.iso",
                                           "user-data"]
    assert owner_mode(run_dir / "run.qcow2") == (other.uid, other.gid, 0o600)
    for name in ("domain.xml", "meta.env", "seed.iso", "user-data"):
        assert owner_mode(run_dir / name) == (0, 0, 0o600), name
    info = json.loads(subprocess.run(["qemu-img", "info", "--output=json", "-U",
                                      os.fspath(run_dir / "run.qcow2")],
                                     capture_output=True, text=True, check=True).stdout)
    assert (info["format"], info["virtual-size"]) == ("qcow2", 1 << 30)
    assert info["backing-filename"] == os.fspath(base_image)
    assert info.get("backing-filename-format") == "qcow2"
    meta = (run_dir / "meta.env").read_text()
    assert re.fullmatch(f"id=one\ndomain=opencode-vm-one\nalias=vm-one\nssh_port={port1}\nmem=1G\n"
                        r"created=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\n", meta), meta
    seed = os.fspath(run_dir / "seed.iso")
    if shutil.which("isoinfo"):
        volume = subprocess.run(["isoinfo", "-d", "-i", seed], capture_output=True, text=True).stdout
        assert "Volume id: cidata\n" in volume
        listing = subprocess.run(["isoinfo", "-R", "-f", "-i", seed], capture_output=True,
                                 text=True).stdout.split()
        assert sorted(listing) == ["/meta-data", "/user-data"]
        extract = lambda name: subprocess.run(["isoinfo", "-R", "-x", name, "-i", seed],
                                              capture_output=True, text=True).stdout
        assert extract("/meta-data") == "instance-id: opencode-vm-one\nlocal-hostname: opencode-vm-one\n"
        assert extract("/user-data") == (run_dir / "user-data").read_text()
    if shutil.which("blkid"):
        label = subprocess.run(["blkid", "-o", "value", "-s", "LABEL", seed], capture_output=True,
                               text=True).stdout
        assert label == "cidata\n"
    assert subprocess.run(["virt-xml-validate", os.fspath(run_dir / "domain.xml"), "domain"],
                          capture_output=True).returncode == 0

    # The human's key pair and the agent's copy.
    key_dir = lab.state / "keys" / "one"
    assert owner_mode(key_dir) == (human.uid, human.gid, 0o700)
    assert owner_mode(key_dir / "id_ed25519") == (human.uid, human.gid, 0o600)
    assert owner_mode(key_dir / "id_ed25519.pub") == (human.uid, human.gid, 0o600)
    public_key = (key_dir / "id_ed25519.pub").read_text().strip()
    assert public_key.startswith("ssh-ed25519 ") and public_key.endswith(" opencode-vm-one")
    assert f"\n      - {public_key}\n" in (run_dir / "user-data").read_text()
    assert owner_mode(lab.agent_file()) == (*agent_ids, 0o700)
    assert owner_mode(lab.agent_file("opencode-vm")) == (*agent_ids, 0o700)
    assert owner_mode(lab.agent_file("opencode-vm", "one")) == (*agent_ids, 0o700)
    assert owner_mode(lab.agent_file("opencode-vm", "one", "id_ed25519")) == (*agent_ids, 0o600)
    assert (lab.agent_file("opencode-vm", "one", "id_ed25519").read_bytes()
            == (key_dir / "id_ed25519").read_bytes())
    assert owner_mode(lab.agent_file("opencode-vm", "one", "known_hosts")) == (*agent_ids, 0o644)
    assert lab.agent_file("opencode-vm", "one", "known_hosts").read_text().startswith(
        f"[127.0.0.1]:{port1} ssh-ed25519 ")
    record = record_of(lab, "one")
    assert (record["phase"], record["port"], record["strict"]) == ("ready", port1, True)
    assert lab.agent_file("opencode-vm", "one", "status").read_text() == (
        f"id=one\ndomain=opencode-vm-one\nalias=vm-one\nssh_port={port1}\n"
        f"started={record['created']}\n")
    assert owner_mode(lab.agent_file("config")) == (*agent_ids, 0o600)
    assert lab.agent_file("config").read_text() == (
        block("latest", "vm", "one", port1) + block("run:one", "vm-one", "one", port1) + USER_LINES)
    summary_one = (f"id=one alias=vm-one domain=opencode-vm-one ssh_port={port1} "
                   f"started={record['created']}\n")
    assert lab.agent_file("opencode-vm", "status").read_text() == summary_one
    assert owner_mode(lab.agent_file("opencode-vm", "status")) == (*agent_ids, 0o644)
    assert (lab.state / "last-id").read_text() == "one\n"
    assert lab.standins.domains()["opencode-vm-one"]["state"] == "running"
    assert os.listdir(lab.tmp) == [], "the working directory was left behind"
    assert any(call.endswith(" true") for call in lab.standins.ssh_calls())

    # A second run: it becomes the latest; the blocks come newest first.
    second = lab.up("Two")
    assert "using " + os.fspath(base_image) in second.stdout
    assert "downloading" not in second.stdout
    port2 = record_of(lab, "Two")["port"]
    assert port2 != port1
    assert lab.agent_file("config").read_text() == (
        block("latest", "vm", "Two", port2) + block("run:Two", "vm-two", "Two", port2)
        + block("run:one", "vm-one", "one", port1) + USER_LINES)
    assert lab.agent_file("opencode-vm", "status").read_text().splitlines() == [
        summary_one.rstrip("\n"),
        f"id=Two alias=vm-two domain=opencode-vm-Two ssh_port={port2} "
        f"started={record_of(lab, 'Two')['created']}"]
    assert (lab.state / "last-id").read_text() == "Two\n"

    # list: libvirt's state of each; a vanished domain is "not defined".
    listed = lab.run("list")
    assert (listed.returncode, listed.stderr) == (0, "")
    rows = listed.stdout.splitlines()
    assert rows[0] == "ID   ALIAS     SSH  STATE    TRACKED  CREATED"
    assert rows[1] == f"Two  vm-two  {port2}  running  yes      {record_of(lab, 'Two')['created']}"
    assert rows[2] == f"one  vm-one  {port1}  running  yes      {record['created']}"
    domains = lab.standins.domains()
    del domains["opencode-vm-one"]
    lab.standins.set_domains(domains)
    as_json = json.loads(lab.run("list", "--json").stdout)
    assert [(e["id"], e["state"], e["tracked"], e["ssh_port"]) for e in as_json] == [
        ("Two", "running", True, port2), ("one", "not defined", True, port1)]

    # down of the latest: a clean poweroff through libvirt (never through ssh
    # into the guest), then undefine.
    ssh_calls = len(lab.standins.ssh_calls())
    down_two = lab.run("down", "Two")
    assert down_two.returncode == 0, down_two.stdout + down_two.stderr
    assert "quarro vm: sent ACPI shutdown, waiting\n" in down_two.stdout
    assert (lab.standins.dir / "shutdowns").read_text() == "opencode-vm-Two\n"
    assert len(lab.standins.ssh_calls()) == ssh_calls
    assert "destroying" not in down_two.stdout
    assert "quarro vm: destroyed run Two\n" in down_two.stdout
    assert "undefine opencode-vm-Two" in lab.standins.virsh_calls()[-1]
    assert not (lab.root / "runs" / "Two").exists()
    assert not (lab.state / "keys" / "Two").exists()
    assert not lab.agent_file("opencode-vm", "Two").exists()
    assert lab.agent_file("config").read_text() == (
        block("latest", "vm", "one", port1) + block("run:one", "vm-one", "one", port1) + USER_LINES)
    assert (lab.state / "last-id").read_text() == "one\n"

    # down without an id: the only run left, whose domain has vanished.
    down_one = lab.run("down")
    assert down_one.returncode == 0, down_one.stdout + down_one.stderr
    assert "quarro vm: domain opencode-vm-one is not defined\n" in down_one.stdout
    assert lab.agent_file("config").read_text() == USER_LINES
    assert not lab.agent_file("opencode-vm", "status").exists()
    assert os.listdir(lab.agent_file("opencode-vm")) == []
    assert not (lab.state / "last-id").exists()
    assert os.listdir(lab.state / "vms") == []
    assert os.listdir(lab.root / "runs") == []
    assert os.listdir(lab.tmp) == []
    assert lab.run("list", "--json").stdout == "[]\n"


def test_no_user_lines_and_no_runs_remove_the_config(lab):
    lab.up("solo")
    assert lab.agent_file("config").exists()
    result = lab.run("down", "solo", "--force")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "sent ACPI shutdown" not in result.stdout
    assert "quarro vm: domain still active — destroying it\n" in result.stdout
    assert not lab.agent_file("config").exists()
    assert not lab.agent_file("opencode-vm", "status").exists()
    assert lab.standins.domains() == {}


def test_keep_then_a_later_down(lab):
    lab.up("keepme")
    kept = lab.run("down", "keepme", "--keep")
    assert kept.returncode == 0, kept.stderr
    assert f"quarro vm: kept: {lab.root}/runs/keepme\n" in kept.stdout
    assert f"quarro vm: kept: {lab.state}/keys/keepme\n" in kept.stdout
    assert (lab.root / "runs" / "keepme" / "run.qcow2").exists()
    assert (lab.state / "keys" / "keepme" / "id_ed25519").exists()
    assert not (lab.state / "vms" / "keepme.json").exists()
    assert not lab.agent_file("opencode-vm", "keepme").exists()
    # Untracked now: list finds it through its run directory; its meta file
    # is private to root and the hypervisor, so port and creation are unknown.
    rows = lab.run("list").stdout.splitlines()
    assert rows[1] == "keepme  vm-keepme      -  not defined  no       -", rows
    later = lab.run("down", "keepme")
    assert later.returncode == 0, later.stderr
    assert not (lab.root / "runs" / "keepme").exists()
    assert not (lab.state / "keys" / "keepme").exists()


def test_pin_mismatch_refuses_the_download_and_a_wrong_image(lab):
    wrong = "AB" * 64
    failed = lab.run("up", "--id", "pin", "--disk", "1G", VM_BASE_SHA512=wrong)
    assert failed.returncode == 1
    assert re.search(
        r"\nquarro vm: error: sha512 mismatch: refusing to install \(sha512 mismatch for "
        + re.escape(os.fspath(lab.tmp)) + r"/opencode-vm\.[A-Za-z0-9]{6}/base\.qcow2: expected "
        + wrong + ", got " + lab.sha512 + r"\)\n$", failed.stderr), failed.stderr
    assert "quarro vm: [4/11] base image\n" in failed.stdout
    assert "quarro vm:     failed after " in failed.stdout
    assert not (lab.root / "images" / "base.qcow2").exists()
    assert os.listdir(lab.tmp) == []
    # Nothing is rolled back: the reservation stays, shown as starting.
    assert record_of(lab, "pin")["phase"] == "starting"
    rows = lab.run("list").stdout.splitlines()
    assert rows[1].startswith("pin  vm-pin  47100  starting  yes ")
    cleaned = lab.run("down", "pin")
    assert cleaned.returncode == 0, cleaned.stderr
    assert "quarro vm: domain opencode-vm-pin is not defined\n" in cleaned.stdout

    # An installed image that does not match is refused and left as it is.
    other = lab.base / "other.qcow2"
    vm_helpers.make_base_image(other)
    with open(other, "ab") as f:
        f.write(b"different")
    shutil.copy(other, lab.root / "images" / "base.qcow2")
    before = (lab.root / "images" / "base.qcow2").read_bytes()
    refused = lab.run("up", "--id", "pin2")
    image = lab.root / "images" / "base.qcow2"
    assert refused.returncode == 1
    assert refused.stderr.startswith(
        f"quarro vm: error: {image} does not match the pin; remove it and re-run "
        f"(sha512 mismatch for {image}: expected {lab.sha512}, got ")
    assert image.read_bytes() == before
    assert lab.run("down", "pin2").returncode == 0


def test_down_picks_its_runs(lab):
    nothing = lab.run("down")
    assert (nothing.returncode, nothing.stderr) == (
        1, "quarro vm: error: no ID given and no recorded runs — use `quarro vm list`\n")

    lab.write_record("b", started=2, port=47002)
    lab.write_record("a", started=1, port=47001)
    both = lab.run("down")
    assert (both.returncode, both.stderr) == (
        1, "quarro vm: error: multiple runs exist (a, b) — use `quarro vm down <id>` or "
           "`quarro vm down --all`\n")

    # --all: every run is tried; one failing does not stop the others.
    lab.write_record("c", started=3, port=47003)
    lab.standins.set_domains({f"opencode-vm-{i}": {"state": "shut off", "port": 47000 + n}
                              for n, i in enumerate("abc", 1)})
    every = lab.run("down", "--all", VIRSH_FAIL_DOMINFO="opencode-vm-b")
    assert every.returncode == 1
    assert every.stderr.endswith(
        "quarro vm: warning: cannot ask libvirt about opencode-vm-b: error: internal error: "
        "cannot talk to the hypervisor\nquarro vm: error: failed to stop: b\n"), every.stderr
    assert sorted(os.listdir(lab.state / "vms")) == ["b.json"]
    assert list(lab.standins.domains()) == ["opencode-vm-b"]
    assert "list --all --name" in " ".join(lab.standins.virsh_calls())
    assert lab.run("down", "--all").returncode == 0
    assert lab.run("down", "--all").stdout == "quarro vm: no runs to stop\n"

    # Without records, last-id names the run; an id that exists nowhere succeeds.
    (lab.state / "last-id").write_text("ghost\n")
    ghost = lab.run("down")
    assert ghost.returncode == 0, ghost.stderr
    assert "quarro vm: stopping ghost\n" in ghost.stdout
    assert "quarro vm: domain opencode-vm-ghost is not defined\n" in ghost.stdout
    assert "quarro vm: destroyed run ghost\n" in ghost.stdout
    nowhere = lab.run("down", "nowhere-1")
    assert nowhere.returncode == 0
    assert "quarro vm: destroyed run nowhere-1\n" in nowhere.stdout


def test_list_finds_untracked_runs(lab):
    assert lab.run("list").stdout == "quarro vm: no VM runs\n"
    assert lab.run("list", "--json").stdout == "[]\n"
    os.makedirs(lab.root / "runs" / "left-1")
    os.makedirs(lab.root / "runs" / "bad_name")
    lab.write_record("st", phase="starting", started=4, port=47004)
    lab.standins.set_domains({"opencode-vm-ext": {"state": "paused", "port": 47009},
                              "someone-else": {"state": "running", "port": 1}})
    result = lab.run("list")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (
        "ID      ALIAS        SSH  STATE        TRACKED  CREATED\n"
        "ext     vm-ext         -  paused       no       -\n"
        "left-1  vm-left-1      -  not defined  no       -\n"
        "st      vm-st      47004  starting     yes      c\n"
        "quarro vm: stop one: quarro vm down <id>; stop all: quarro vm down --all\n")


def test_the_agents_symlinks_lead_nowhere(lab):
    """The agent owns its home and may plant symbolic links where quarro vm
    writes. Nothing is read or changed through them as root: the secret behind
    the config link is not copied into the agent's config, and the directory
    behind the opencode-vm link keeps its owner, mode and (empty) content."""
    agent = lab.users.agent
    secret = lab.base / "secret"
    secret.write_text("root-only secret\n")
    os.chmod(secret, 0o600)
    victim = vm_helpers.make_dir(lab.base / "victim", mode=0o700)
    ssh_dir = vm_helpers.make_dir(lab.agent_home / ".ssh", agent, 0o700)
    os.symlink(secret, ssh_dir / "config")
    os.lchown(ssh_dir / "config", agent.uid, agent.gid)

    leaked = lab.run("up", "--id", "snoop", "--disk", "1G", "--timeout", "60")
    assert leaked.returncode == 1
    assert re.search(r"quarro vm: error: sudo -n -u opencode-agent dd if=\S+/\.ssh/config "
                     r"iflag=nofollow,fullblock bs=1048577 count=1 status=none failed "
                     r"\(exit status: 1\): dd: failed to open '\S+/\.ssh/config': Too many "
                     r"levels of symbolic links\n$", leaked.stderr), leaked.stderr
    assert owner_mode(secret) == (0, 0, 0o600)
    assert secret.read_text() == "root-only secret\n"
    assert lab.run("down", "snoop").returncode == 1  # the config link fails the down too
    os.unlink(ssh_dir / "config")
    assert lab.run("down", "snoop").returncode == 0

    shutil.rmtree(ssh_dir / "opencode-vm")
    os.symlink(victim, ssh_dir / "opencode-vm")
    os.lchown(ssh_dir / "opencode-vm", agent.uid, agent.gid)
    moved = lab.run("up", "--id", "move", "--disk", "1G", "--timeout", "60")
    assert moved.returncode == 1
    assert "quarro vm: error: sudo -n -u opencode-agent install -d -m 0700 " in moved.stderr
    assert owner_mode(victim) == (0, 0, 0o700)
    assert os.listdir(victim) == []
    for path in (ssh_dir / "config",):
        assert not path.exists()


def test_preflight_refuses_taken_ids(lab):
    lab.write_record("dup", port=47001)
    dup = lab.run("up", "--id", "dup")
    assert (dup.returncode, dup.stderr) == (
        1, "quarro vm: error: run dup is already recorded on port 47001 — pick another --id or "
           "quarro vm down dup\n")
    assert "quarro vm: [1/11] preflight\nquarro vm:     failed after " in dup.stdout
    os.makedirs(lab.root / "runs" / "left")
    left = lab.run("up", "--id", "left")
    assert (left.returncode, left.stderr) == (
        1, f"quarro vm: error: {lab.root}/runs/left already exists — pick another --id or "
           "quarro vm down left\n")
    assert lab.standins.virsh_calls() == [], "preflight went on after a refusal"


def test_agent_steps_hold_nothing_of_the_humans_terminal(lab):
    """down runs on the human's terminal, and the agent watches every process
    of its own uid that quarro vm starts, as it may (the same uid can read
    their descriptors, or take them with pidfd_getfd). It slows the removal of
    its run directory (a large tree) to have time to look. None of those
    processes has a controlling terminal or a descriptor on a terminal."""
    users = lab.users
    lab.up("tty")
    crowd = lab.agent_file("opencode-vm", "tty", "crowd")
    vm_helpers.make_dir(crowd, users.agent, 0o700)
    for i in range(20000):
        (crowd / str(i)).touch()
    watcher = vm_helpers.AgentStepWatcher(users.agent, os.fspath(lab.agent_home),
                                          lab.base / "watch")
    try:
        status, output = vm_helpers.run_on_terminal(
            users.human, [lab.vm, "down", "tty"], lab.env)
    finally:
        seen = watcher.stop()
    assert status == 0, output
    commands = [entry["command"].strip() for entry in seen]
    assert any(c.startswith("rm -rf -- ") and c.endswith("/opencode-vm/tty") for c in commands), \
        commands
    assert vm_helpers.terminal_held(seen) == [], seen
    for entry in seen:
        for fd in ("0", "1", "2"):
            assert entry["fds"][fd] == "/dev/null" or entry["fds"][fd].startswith("pipe:"), entry
    assert not lab.agent_file("opencode-vm", "tty").exists()


def test_an_agent_config_over_1_mib_is_refused_and_nothing_is_written(lab):
    """A 1 GiB sparse ~/.ssh/config: up and down refuse it after one bounded
    read, write nothing into the agent's home or the human's temporary
    directory, and stay small in memory."""
    agent = lab.users.agent
    ssh_dir = vm_helpers.make_dir(lab.agent_home / ".ssh", agent, 0o700)
    config = ssh_dir / "config"
    with open(config, "wb") as f:
        f.truncate(1 << 30)
    os.chown(config, agent.uid, agent.gid)
    os.chmod(config, 0o600)
    fingerprint = lambda: (lambda st: (st.st_size, st.st_mtime_ns, st.st_mode, st.st_blocks))(
        os.stat(config))
    before = fingerprint()
    message = (f"quarro vm: error: {config} is larger than 1 MiB; quarro vm does not rewrite it "
               "— shorten it\n")
    up = lab.run("up", "--id", "huge", "--disk", "1G", "--timeout", "60")
    assert up.returncode == 1, up.stdout + up.stderr
    assert up.stderr.endswith(message), up.stderr
    assert "quarro vm: [11/11] agent access\n" in up.stdout
    down = lab.run("down", "huge")
    assert down.returncode == 1
    assert down.stderr.endswith(message), down.stderr
    assert fingerprint() == before
    assert os.stat(config).st_blocks == 0, "the sparse file was written to"
    assert not lab.agent_file("opencode-vm", "status").exists()
    assert os.listdir(lab.tmp) == []
    config.unlink()
    assert lab.run("down", "huge").returncode == 0


def test_staged_files_are_private_and_the_key_needs_no_shared_directory(lab):
    """The working directory of up lies below a TMPDIR that only the human can
    enter (the key reaches the agent on its standard input, not through a
    directory the agent could read), every file there is private from
    creation on, and no agent process is given a path of it."""
    users = lab.users
    private_tmp = vm_helpers.make_dir(lab.home / "private-tmp", users.human, 0o700)
    modes, agent_commands = {}, []
    done = threading.Event()

    def watch():
        while not done.is_set():
            for dirpath, dirnames, filenames in os.walk(private_tmp):
                for name in dirnames + filenames:
                    path = os.path.join(dirpath, name)
                    try:
                        modes.setdefault(os.path.relpath(path, private_tmp), set()).add(
                            stat.S_IMODE(os.lstat(path).st_mode))
                    except OSError:
                        pass
            for entry in os.listdir("/proc"):
                try:
                    if entry.isdigit() and os.stat(f"/proc/{entry}").st_uid == users.agent.uid:
                        agent_commands.append(open(f"/proc/{entry}/cmdline", "rb").read())
                except OSError:
                    pass

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        result = lab.up("private", TMPDIR=os.fspath(private_tmp))
    finally:
        done.set()
        watcher.join()
    assert "agent alias vm-private is ready" in result.stdout
    assert any(path.endswith("seed.iso") for path in modes), modes
    loose = {path: sorted(oct(m) for m in seen) for path, seen in modes.items()
             if any(m & 0o077 for m in seen)}
    assert loose == {}, loose
    assert os.listdir(private_tmp) == []
    assert not any(os.fspath(private_tmp).encode() in c for c in agent_commands)
    assert (lab.agent_file("opencode-vm", "private", "id_ed25519").read_bytes()
            == (lab.state / "keys" / "private" / "id_ed25519").read_bytes())
    assert lab.run("down", "private").returncode == 0


def test_a_port_bound_without_listening_is_skipped(lab):
    """Another user binds the first port of the range on 127.0.0.1 without
    listening, so no listing of listening sockets shows it; up tries the port
    by binding it and moves on."""
    squatter = subprocess.Popen(
        [PYTHON_ABS, "-c", "import socket, sys; s = socket.socket(); "
         "s.bind(('127.0.0.1', 47100)); print('bound', flush=True); sys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, user=lab.users.other.uid,
        group=lab.users.other.gid, extra_groups=[])
    try:
        assert squatter.stdout.readline() == "bound\n"
        result = lab.up("squat")
        assert "quarro vm:     ssh port 47101\n" in result.stdout, result.stdout
        assert record_of(lab, "squat")["port"] == 47101
        assert lab.standins.domains()["opencode-vm-squat"]["port"] == 47101
        requested = lab.run("up", "--id", "squat2", "--port", "47100")
        assert requested.returncode == 1
        assert requested.stderr.endswith(
            "quarro vm: error: port 47100 is already in use on 127.0.0.1 — use --port\n"), \
            requested.stderr
    finally:
        squatter.stdin.close()
        squatter.wait(timeout=30)
    assert lab.run("down", "squat").returncode == 0
    assert lab.run("down", "squat2").returncode == 0


def test_a_port_taken_after_the_check_moves_the_run_to_the_next(lab):
    """The port is free when up checks it, and taken (here by a listener of
    root's) before the domain starts, so passt cannot bind it: up moves the
    run to the next free port, domain, record and meta file alike."""
    squat = lab.base / "squat"
    try:
        result = lab.up("race", SQUAT_AT_DEFINE=os.fspath(squat))
    finally:
        (lab.base / "squat.stop").write_text("")
    assert ("quarro vm: warning: port 47100 is already in use on 127.0.0.1 (held by user root); "
            "trying port 47101\n") in result.stderr, result.stderr
    assert record_of(lab, "race")["port"] == 47101
    assert lab.standins.domains()["opencode-vm-race"]["port"] == 47101
    assert "ssh_port=47101\n" in (lab.root / "runs" / "race" / "meta.env").read_text()
    assert "    Port 47101\n" in lab.agent_file("config").read_text()
    assert lab.run("down", "race").returncode == 0


def test_guest_without_a_host_key_is_accepted_when_new(lab):
    result = lab.up("nokey", KEYSCAN_EMPTY="1")
    assert ("quarro vm: warning: could not read the guest host key; using "
            "StrictHostKeyChecking=accept-new\n") in result.stderr
    assert record_of(lab, "nokey")["strict"] is False
    assert "    StrictHostKeyChecking accept-new\n" in lab.agent_file("config").read_text()
    assert lab.agent_file("opencode-vm", "nokey", "known_hosts").read_text() == ""
    assert lab.run("down", "nokey").returncode == 0
