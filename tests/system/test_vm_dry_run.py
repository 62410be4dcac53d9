"""`quarro vm up --dry-run` and `quarro vm down --dry-run` end to end, as the
test human on a PATH without libvirt: every missing program and failed check
is a warning, the planned commands are printed, the rendered domain XML (which
the real virt-xml-validate then accepts) and ssh config are shown, and nothing
changes: the state directory, the agent's home, the VM root and the temporary
directory are the same before and after (a snapshot of each), no lock is
taken, and sudo, which is a recording stand-in here, is never called."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

import vm_helpers

PROGRAMS_WITHOUT_LIBVIRT = ("getent", "ss", "systemctl", "env")
MISSING = [
    ("virsh", "sudo pacman -S --needed libvirt"),
    ("qemu-system-x86_64", "sudo pacman -S --needed qemu-base"),
    ("qemu-img", "sudo pacman -S --needed qemu-img"),
    ("cloud-localds", "sudo pacman -S --needed cloud-image-utils"),
    ("passt", "sudo pacman -S --needed passt (libvirt forwards ports only with the passt backend)"),
    ("virt-xml-validate", "it ships with libvirt"),
    ("ssh", "sudo pacman -S --needed openssh"),
    ("ssh-keygen", "sudo pacman -S --needed openssh"),
    ("ssh-keyscan", "sudo pacman -S --needed openssh"),
]


@pytest.fixture
def setup(users):
    build = os.environ.get("QUARRO_BUILD_DIR")
    vm = vm_helpers.built_program(build or "", "vm/quarro-vm")
    if vm is None:
        pytest.skip("quarro-vm is not built (run through ctest)")
    base = vm_helpers.temp_dir("quarro-vm-dry-")
    try:
        os.chmod(base, 0o755)
        programs = vm_helpers.copy_for_everyone({"quarro-vm": vm},
                                                vm_helpers.make_dir(base / "bin"))
        # A PATH without libvirt, qemu, cloud-image-utils or ssh: only what
        # the checks read, and a sudo that records being called.
        bare = vm_helpers.make_dir(base / "bare")
        for name in PROGRAMS_WITHOUT_LIBVIRT:
            os.symlink(shutil.which(name, path=vm_helpers.SYSTEM_PATH), bare / name)
        vm_helpers.write_script(bare / "sudo", f"#!/bin/sh\ntouch {base}/sudo-called\nexit 1\n")
        human = vm_helpers.make_dir(base / "human", users.human)
        agent_home = vm_helpers.make_dir(base / "agent-home", users.agent, 0o750)
        tmp = vm_helpers.make_dir(base / "tmp", users.human)
        env = {"PATH": os.fspath(bare), "HOME": os.fspath(human), "LANG": "C.UTF-8",
               "VM_STATE": os.fspath(human / "state"), "VM_ROOT": os.fspath(base / "vm-root"),
               "VM_AGENT_HOME": os.fspath(agent_home), "TMPDIR": os.fspath(tmp)}
        yield {"vm": programs["quarro-vm"], "base": base, "env": env, "human": human,
               "agent_home": agent_home, "tmp": tmp, "users": users}
    finally:
        shutil.rmtree(base)


def watched(s):
    # The temporary directory is checked apart: the working directory comes
    # and goes there, so only its emptiness afterwards counts.
    return [s["human"], s["agent_home"], s["base"] / "vm-root", pathlib.Path("/var/lib/opencode-vm")]


def expected_warnings(users):
    lines = []
    if not os.path.exists("/dev/kvm"):
        lines.append("/dev/kvm is missing — load kvm_amd/kvm_intel and check that /dev/kvm is "
                     "not hidden")
    lines += [f"{name} not found — {hint}" for name, hint in MISSING]
    getent = ["getent"]
    if subprocess.run(getent + ["group", "kvm"], capture_output=True).returncode != 0:
        lines.append("group 'kvm' does not exist")
    if subprocess.run(getent + ["passwd", "libvirt-qemu"], capture_output=True).returncode != 0:
        lines.append("libvirt's qemu user 'libvirt-qemu' does not exist (is libvirt installed? "
                     "override with VM_QEMU_USER)")
    socket_enabled = any(
        subprocess.run(["systemctl", query, "--quiet", unit], capture_output=True).returncode == 0
        for unit in ("libvirtd.socket", "virtqemud.socket") for query in ("is-enabled", "is-active"))
    if not socket_enabled:
        lines.append("libvirt's socket is not enabled — sudo systemctl enable --now libvirtd.socket")
    return "".join(f"quarro vm: warning: {line}\n" for line in lines)


def test_up_dry_run_changes_nothing(setup):
    s = setup
    before = vm_helpers.snapshot(*watched(s))
    result = vm_helpers.run_as(s["users"].human, [s["vm"], "up", "--dry-run", "--id", "Dry-1",
                                                  "--mem", "2G", "--cpus", "3"], s["env"])
    assert result.returncode == 0, result.stderr
    assert result.stderr == expected_warnings(s["users"])
    out = result.stdout
    work = re.search(r"-o (\S+)/base\.qcow2 ", out).group(1)
    assert re.fullmatch(re.escape(os.fspath(s["tmp"])) + r"/opencode-vm\.[A-Za-z0-9]{6}", work)
    root = s["base"] / "vm-root"
    run_dir = f"{root}/runs/Dry-1"
    agent = s["agent_home"]
    head = (
        "quarro vm: run:    Dry-1\n"
        "quarro vm: domain: opencode-vm-Dry-1\n"
        "quarro vm: alias:  vm-dry-1\n"
        "quarro vm: [1/11] preflight\n"
        "quarro vm:     ssh port {port}\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [2/11] reserve\n"
        "quarro vm:     would reserve run Dry-1 on ssh port {port}\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [3/11] host directories\n"
        f"quarro vm:     + sudo install -d -m 0755 -o root -g root {root} {root}/images {root}/runs\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [4/11] base image\n"
        "quarro vm:     downloading https://cloud.debian.org/images/cloud/trixie/20261103-2651/"
        "debian-13-genericcloud-amd64-20261103-2651.qcow2\n"
        "quarro vm:     (325 MiB, sha512 pinned)\n"
        f"quarro vm:     + curl -fL --retry 3 --connect-timeout 15 --progress-bar -o {work}/base.qcow2 "
        "https://cloud.debian.org/images/cloud/trixie/20261103-2651/"
        "debian-13-genericcloud-amd64-20261103-2651.qcow2\n"
        f"quarro vm:     + sha512sum {work}/base.qcow2\n"
        "quarro vm:     (compare with the pin)\n"
        f"quarro vm:     + sudo install -m 0644 {work}/base.qcow2 {root}/images/base.qcow2\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [5/11] ssh key\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [6/11] cloud-init seed\n"
        f"quarro vm:     + cloud-localds {work}/seed.iso {work}/user-data {work}/meta-data\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [7/11] run directory\n"
        f"quarro vm:     + sudo install -d -m 0700 -o libvirt-qemu -g libvirt-qemu {run_dir}\n"
        f"quarro vm:     + sudo install -m 0600 {work}/seed.iso {work}/user-data {run_dir}\n"
        "quarro vm:     + sudo -u libvirt-qemu qemu-img create -q -f qcow2 -F qcow2 -b "
        f"{root}/images/base.qcow2 {run_dir}/run.qcow2 40G\n"
        f"quarro vm:     + sudo install -m 0600 {work}/meta.env {run_dir}\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [8/11] domain XML\n"
        "quarro vm:     virt-xml-validate not found; skipping schema check\n"
        "quarro vm: --- domain.xml ---\n")
    port = re.search(r"ssh port (\d+)\n", out).group(1)
    normalized = re.sub(r"\((\d+)\.(\d\d)s\)", "(X.XXs)", out)
    assert normalized.startswith(head.format(port=port)), normalized
    xml = out.split("quarro vm: --- domain.xml ---\n")[1].split("quarro vm: --- end domain.xml ---\n")[0]
    tail = normalized.split("quarro vm: --- end domain.xml ---\n")[1]
    config = tail.split("quarro vm: --- ssh config ---\n")[1].split("quarro vm: --- end ssh config ---\n")[0]
    block = lambda marker, host: (
        f"# >>> opencode-vm:{marker} >>>\n"
        "# managed by quarro vm; quarro vm down removes this block\n"
        f"Host {host}\n    HostName 127.0.0.1\n    Port {port}\n    User agent\n"
        "    IdentityFile ~/.ssh/opencode-vm/Dry-1/id_ed25519\n    IdentitiesOnly yes\n"
        "    StrictHostKeyChecking accept-new\n"
        "    UserKnownHostsFile ~/.ssh/opencode-vm/Dry-1/known_hosts\n    LogLevel ERROR\n"
        f"# <<< opencode-vm:{marker} <<<\n")
    assert config == block("latest", "vm") + block("run:Dry-1", "vm-dry-1")
    assert tail == (
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [9/11] start domain\n"
        f"quarro vm:     + sudo install -m 0600 {work}/domain.xml {run_dir}\n"
        f"quarro vm:     + sudo virsh -c qemu:///system define {run_dir}/domain.xml\n"
        "quarro vm:     + sudo virsh -c qemu:///system start opencode-vm-Dry-1\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [10/11] wait for ssh\n"
        f"quarro vm:     would wait up to 300s for ssh on 127.0.0.1:{port}\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [11/11] agent access\n"
        "quarro vm:     dry-run: no host key scanned; StrictHostKeyChecking=accept-new\n"
        "quarro vm: --- ssh config ---\n" + config + "quarro vm: --- end ssh config ---\n"
        f"quarro vm:     would write {agent}/.ssh/opencode-vm/status\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: \n"
        "quarro vm: dry-run complete: nothing was changed\n"
        "quarro vm: agent:  ssh vm-dry-1\n"
        "quarro vm: latest: ssh vm\n"
        "quarro vm: human:  sudo -u opencode-agent -H ssh vm-dry-1\n"
        "quarro vm: copy:   rsync -az -e ssh ./ vm-dry-1:/srv/ws/\n"
        "quarro vm: stop:   quarro vm down Dry-1\n"
        "quarro vm: list:   quarro vm list\n")

    # The XML a real run would define: values in place, accepted by libvirt's schema.
    for fragment in ("<name>opencode-vm-Dry-1</name>",
                     "<description>opencode disposable test guest (Dry-1)</description>",
                     "<memory unit='MiB'>2048</memory>", "<soft_limit unit='KiB'>3145728</soft_limit>",
                     "<hard_limit unit='KiB'>4194304</hard_limit>",
                     "<vcpu placement='static'>3</vcpu>",
                     f"<source file='{run_dir}/run.qcow2'/>", f"<range start='{port}' to='22'/>"):
        assert fragment in xml, fragment
    assert "@" not in xml, "a placeholder was left"
    if shutil.which("virt-xml-validate"):
        rendered = s["base"] / "rendered.xml"
        rendered.write_text(xml)
        check = subprocess.run(["virt-xml-validate", os.fspath(rendered), "domain"],
                               capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr
        rendered.unlink()

    assert vm_helpers.snapshot(*watched(s)) == before
    assert not (s["human"] / "state").exists(), "a dry run created the state (and its lock)"
    assert not (s["base"] / "sudo-called").exists(), "a dry run called sudo"
    assert os.listdir(s["tmp"]) == [], "the working directory was left behind"


def test_down_dry_run_changes_nothing(setup):
    s = setup
    human = s["users"].human
    state = vm_helpers.make_dir(s["human"] / "state", human)
    vms = vm_helpers.make_dir(state / "vms", human)
    record = vms / "r-1.json"
    record.write_text('{\n  "alias": "vm-r-1",\n  "created": "2026-12-13T02:00:00+00:00",\n'
                      '  "domain": "opencode-vm-r-1",\n  "id": "r-1",\n  "phase": "ready",\n'
                      '  "port": 4321,\n  "started": 5,\n  "strict": true\n}\n')
    os.chown(record, human.uid, human.gid)
    os.chmod(record, 0o600)
    (state / "last-id").write_text("r-1\n")
    os.chown(state / "last-id", human.uid, human.gid)
    before = vm_helpers.snapshot(*watched(s))
    result = vm_helpers.run_as(human, [s["vm"], "down", "--dry-run"], s["env"])
    assert result.returncode == 0, result.stderr
    assert result.stderr == "quarro vm: warning: virsh not found — sudo pacman -S --needed libvirt\n"
    agent = s["agent_home"]
    root = s["base"] / "vm-root"
    normalized = re.sub(r"\((\d+)\.(\d\d)s\)", "(X.XXs)", result.stdout)
    as_agent = "sudo -n -u opencode-agent"
    assert normalized == (
        "quarro vm: stopping r-1\n"
        "quarro vm: run:    r-1\n"
        "quarro vm: domain: opencode-vm-r-1\n"
        "quarro vm: alias:  vm-r-1\n"
        "quarro vm: [1/5] preflight\n"
        "quarro vm:     ssh port 4321\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [2/5] domain\n"
        "quarro vm:     + sudo virsh -c qemu:///system destroy opencode-vm-r-1\n"
        "quarro vm:     + sudo virsh -c qemu:///system undefine opencode-vm-r-1\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [3/5] agent access\n"
        f"quarro vm:     + {as_agent} rm -rf -- {agent}/.ssh/opencode-vm/r-1\n"
        f"quarro vm:     + {as_agent} install -d -m 0700 {agent}/.ssh {agent}/.ssh/opencode-vm\n"
        f"quarro vm:     + {as_agent} rm -f {agent}/.ssh/config\n"
        f"quarro vm:     + {as_agent} rm -f {agent}/.ssh/opencode-vm/status\n"
        f"quarro vm:     + {as_agent} rm -f {agent}/.ssh/opencode-vm/id_ed25519\n"
        f"quarro vm:     + {as_agent} rm -f {agent}/.ssh/opencode-vm/known_hosts\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [4/5] files\n"
        f"quarro vm:     + sudo rm -rf -- {root}/runs/r-1\n"
        f"quarro vm:     + rm -rf -- {s['human']}/state/keys/r-1\n"
        "quarro vm:     ok (X.XXs)\n"
        "quarro vm: [5/5] last-run marker\n"
        f"quarro vm:     would update {s['human']}/state/last-id\n"
        "quarro vm:     ok (X.XXs)\n")
    assert vm_helpers.snapshot(*watched(s)) == before
    assert not (state / "lock").exists(), "a dry run took the lock"
    assert not (s["base"] / "sudo-called").exists(), "a dry run called sudo"
    assert os.listdir(s["tmp"]) == []


def test_list_under_dry_run_asks_neither_sudo_nor_libvirt(setup):
    s = setup
    human = s["users"].human
    vms = vm_helpers.make_dir(s["human"] / "state" / "vms", human)
    (vms / "a.json").write_text('{"alias": "vm-a", "created": "c", "domain": "opencode-vm-a", '
                                '"id": "a", "phase": "ready", "port": 4100, "started": 1, '
                                '"strict": true}')
    env = dict(s["env"], DRY_RUN="1", PATH=f"{s['base'] / 'bare'}")
    result = vm_helpers.run_as(human, [s["vm"], "list"], env)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (
        "ID  ALIAS    SSH  STATE    TRACKED  CREATED\n"
        "a   vm-a    4100  unknown  yes      c\n"
        "quarro vm: stop one: quarro vm down <id>; stop all: quarro vm down --all\n")
    assert not (s["base"] / "sudo-called").exists()
