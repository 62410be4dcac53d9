"""`quarro-vm` on the real binary: the parser (help, version, usage errors and
their exit statuses), the refusal to run up/down as root (directly and through
sudo), that a dry run takes no lock, how privileged commands are shown in
dry-run mode for a normal user and for root, and the state lock between two
real processes. Runs as root and drops to the test human itself; the parts
that need the human skip when scripts/prepare-machine.sh has not created it.

The dry-run rendering and the lock holder use tests/unit/vm/vm_probe, a small
driver around the same library the binary is made of."""

import os
import pathlib
import pwd
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from harness import processes

import vm_helpers

HUMAN = "quarro-human"
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
ROOT_REFUSAL = ("quarro vm: error: run as your normal user, not with sudo "
                "(it promotes only what it needs)\n")
DESCRIPTION = "Disposable libvirt guests the OpenCode agent can ssh into"


def build_dir():
    build = os.environ.get("QUARRO_BUILD_DIR")
    if not build:
        pytest.skip("QUARRO_BUILD_DIR is not set (run the system tests through ctest)")
    return pathlib.Path(build)


@pytest.fixture(scope="module")
def programs():
    """Copies of quarro-vm and vm_probe in a directory every account can read."""
    build = build_dir()
    built = {"quarro-vm": build / "vm" / "quarro-vm",
             "vm_probe": build / "tests" / "unit" / "vm" / "vm_probe"}
    for name, path in built.items():
        if not path.is_file():
            pytest.skip(f"{name} is not built in {build}")
    directory = pathlib.Path(tempfile.mkdtemp(prefix="quarro-vm-bin-"))
    try:
        yield vm_helpers.copy_for_everyone(built, directory)
    finally:
        shutil.rmtree(directory)


@pytest.fixture
def vm(programs):
    return programs["quarro-vm"]


@pytest.fixture
def probe(programs):
    return programs["vm_probe"]


@pytest.fixture
def human():
    """The test human's passwd entry; skips when it does not exist or when this
    process cannot become it."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run commands as the test human")
    try:
        return pwd.getpwnam(HUMAN)
    except KeyError:
        pytest.skip(f"no user {HUMAN}: run scripts/prepare-machine.sh as root")


@pytest.fixture
def human_tmp(human):
    """A fresh directory owned by the human (0755), removed afterwards."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="quarro-vm-test-"))
    os.chown(path, human.pw_uid, human.pw_gid)
    os.chmod(path, 0o755)
    try:
        yield path
    finally:
        shutil.rmtree(path)


@pytest.fixture
def root_tmp():
    path = pathlib.Path(tempfile.mkdtemp(prefix="quarro-vm-test-"))
    try:
        yield path
    finally:
        shutil.rmtree(path)


def environment(home, **extra):
    """A small, explicit environment: no VM_* or DRY_RUN from the caller."""
    env = {"PATH": SYSTEM_PATH, "HOME": os.fspath(home), "LANG": "C.UTF-8",
           "VM_STATE": os.fspath(pathlib.Path(home) / "state"),
           "VM_ROOT": os.fspath(pathlib.Path(home) / "vm-root")}
    if processes.MARKER in os.environ:
        env[processes.MARKER] = os.environ[processes.MARKER]
    env.update({key: os.fspath(value) for key, value in extra.items()})
    return env


def as_user(account):
    """Popen arguments that start the child as `account` (None: as this process)."""
    if account is None:
        return {}
    return {"user": account.pw_uid, "group": account.pw_gid, "extra_groups": [], "umask": 0o022}


def run(argv, env, account=None, cwd=None, timeout=60):
    return subprocess.run([os.fspath(a) for a in argv], env=env, cwd=cwd or env["HOME"],
                          capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, **as_user(account))


def test_help_at_the_top(vm, root_tmp):
    for flag in ("--help", "-h"):
        result = run([vm, flag], environment(root_tmp))
        assert result.returncode == 0
        assert result.stderr == ""
        out = result.stdout
        assert out.startswith(DESCRIPTION + "\n")
        assert "Usage: quarro vm" in out
        for line in ("up", "Boot one disposable guest and give the agent `ssh vm-<id>`",
                     "down", "Stop and destroy one guest, or every guest with --all",
                     "list", "List recorded guests and their libvirt state",
                     "--version", "-V"):
            assert line in out, line
    assert not (root_tmp / "state").exists()


SUBCOMMAND_HELP = {
    "up": ["Boot one disposable guest and give the agent `ssh vm-<id>`",
           "--id ID", "Run id, [A-Za-z0-9-] (default: <date>-<random>)",
           "--port PORT", "Host ssh forward (default: first free port from VM_SSH_PORT)",
           "--mem MEM", "VM_MEM", "Guest memory, e.g. 4G",
           "--cpus CPUS", "VM_VCPUS", "Guest vcpus",
           "--disk DISK", "VM_DISK", "Overlay size",
           "--timeout TIMEOUT", "VM_BOOT_TIMEOUT", "Boot timeout in seconds",
           "--dry-run", "Print the commands instead of running them"],
    "down": ["Stop and destroy one guest, or every guest with --all",
             "[ID]", "Run id (default: the only run, if there is exactly one)",
             "--all", "Stop every recorded or discovered guest",
             "--keep", "Keep the run directory and the human's copy of the key",
             "--force", "Do not try a clean poweroff first",
             "--dry-run", "Print the commands instead of running them"],
    "list": ["List recorded guests and their libvirt state",
             "--json", "Print machine-readable JSON"],
}


@pytest.mark.parametrize("subcommand", sorted(SUBCOMMAND_HELP))
def test_help_of_each_subcommand(vm, root_tmp, subcommand):
    for flag in ("--help", "-h"):
        result = run([vm, subcommand, flag], environment(root_tmp))
        assert result.returncode == 0
        assert result.stderr == ""
        assert f"Usage: quarro vm {subcommand}" in result.stdout
        for text in SUBCOMMAND_HELP[subcommand]:
            assert text in result.stdout, text
        assert "--version" not in result.stdout


def test_version(vm, root_tmp):
    for flag in ("--version", "-V"):
        result = run([vm, flag], environment(root_tmp))
        assert (result.returncode, result.stdout, result.stderr) == (0, "quarro vm 0.2.0\n", "")


def test_no_subcommand_prints_the_help_and_exits_2(vm, root_tmp):
    result = run([vm], environment(root_tmp))
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith(DESCRIPTION + "\n")
    assert "Usage: quarro vm" in result.stderr


def see(command):
    return f"quarro vm: see '{command} --help'\n"


# argv, extra environment, exact standard error (None: only the prefix is ours)
USAGE_ERRORS = [
    (["up", "--port", "70000"], {},
     "quarro vm: error: --port: '70000' is not a whole number in 0..=65535\n" + see("quarro vm up")),
    (["up", "--port=-1"], {},
     "quarro vm: error: --port: '-1' is not a whole number in 0..=65535\n" + see("quarro vm up")),
    (["up", "--timeout", "abc"], {},
     "quarro vm: error: --timeout: 'abc' is not a whole number in 0..=18446744073709551615\n"
     + see("quarro vm up")),
    (["up"], {"VM_BOOT_TIMEOUT": "abc"},
     "quarro vm: error: --timeout: 'abc' is not a whole number in 0..=18446744073709551615\n"
     + see("quarro vm up")),
    (["frob"], {}, "quarro vm: error: unexpected argument 'frob'\n" + see("quarro vm")),
    (["--bogus"], {}, "quarro vm: error: unexpected argument '--bogus'\n" + see("quarro vm")),
    (["down", "a", "b"], {}, None),
    (["up", "extra"], {}, None),
    (["up", "--id"], {}, None),
    (["up", "--version"], {}, None),
    (["up", "-p", "4100"], {}, None),
    (["down", "-a"], {}, None),
    (["list", "--json=maybe"], {}, None),
    (["up", "--port", "1", "--port", "2"], {}, None),
]


@pytest.mark.parametrize("argv,extra,stderr", USAGE_ERRORS,
                         ids=[" ".join(case[0]) or "-" for case in USAGE_ERRORS])
def test_usage_errors_exit_2(vm, root_tmp, argv, extra, stderr):
    result = run([vm, *argv], environment(root_tmp, **extra))
    assert result.returncode == 2, result.stderr
    assert result.stdout == ""
    if stderr is None:
        assert result.stderr.startswith("quarro vm: error: "), result.stderr
        assert result.stderr.endswith(" --help'\n"), result.stderr
    else:
        assert result.stderr == stderr
    assert not (root_tmp / "state").exists(), "a usage error touched the state"


@pytest.mark.parametrize("argv,extra", [
    (["up"], {}),
    (["up", "--dry-run"], {}),
    (["up", "--id", "bad_id"], {"DRY_RUN": "1"}),
    (["down"], {}),
    (["down", "--all", "--dry-run"], {"DRY_RUN": "1"}),
    (["down", "some-id", "--force"], {}),
])
def test_up_and_down_refuse_root(vm, root_tmp, argv, extra):
    if os.geteuid() != 0:
        pytest.skip("needs root")
    result = run([vm, *argv], environment(root_tmp, **extra))
    assert (result.returncode, result.stdout, result.stderr) == (1, "", ROOT_REFUSAL)
    assert not (root_tmp / "state").exists(), "the refusal came after the state was touched"


def test_list_runs_as_root(vm, root_tmp):
    if os.geteuid() != 0:
        pytest.skip("needs root")
    result = run([vm, "list"], environment(root_tmp, DRY_RUN="1"))
    assert "not with sudo" not in result.stderr


def test_up_through_sudo_is_refused(vm, human, human_tmp):
    if run(["sudo", "-n", "true"], environment(human_tmp), human).returncode != 0:
        pytest.skip(f"{HUMAN} has no password-less sudo")
    before = sorted(os.listdir(human_tmp))
    result = run(["sudo", "-n", vm, "up", "--dry-run"], environment(human_tmp), human)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", ROOT_REFUSAL)
    assert sorted(os.listdir(human_tmp)) == before


def test_dry_run_takes_no_lock(vm, human, human_tmp):
    env = environment(human_tmp)
    bad_id = ("quarro vm: error: bad --id 'bad_id': use [A-Za-z0-9-], at most 48 chars\n")
    for argv, extra in ((["up", "--dry-run", "--id", "bad_id"], {}),
                        (["up", "--id", "bad_id"], {"DRY_RUN": "1"}),
                        (["up", "--id", "bad_id"], {"DRY_RUN": "yes"})):
        result = run([vm, *argv], dict(env, **extra), human)
        assert (result.returncode, result.stdout, result.stderr) == (1, "", bad_id)
        assert not (human_tmp / "state").exists(), f"{argv} {extra} touched the state"

    # DRY_RUN with another word is off: the lock is taken before the id check.
    result = run([vm, "up", "--id", "bad_id"], dict(env, DRY_RUN="TRUE"), human)
    assert (result.returncode, result.stderr) == (1, bad_id)
    state = human_tmp / "state"
    lock = state / "lock"
    assert lock.is_file()
    assert (lock.stat().st_uid, lock.stat().st_mode & 0o7777) == (human.pw_uid, 0o600)
    # quarro vm creates everything with umask 077: the state is the human's alone.
    assert (state.stat().st_uid, state.stat().st_mode & 0o7777) == (human.pw_uid, 0o700)
    assert lock.read_bytes() == b""


def test_bad_memory_size_ends_up(vm, human, human_tmp):
    result = run([vm, "up", "--dry-run", "--mem", " 4.5G"], environment(human_tmp), human)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "quarro vm: error: bad size ' 4.5G' (use 512M, 4G, ...)\n")


def recording_sudo(directory):
    """A `sudo` first on PATH that only records that it was started."""
    bin_dir = directory / "bin"
    bin_dir.mkdir()
    marker = directory / "sudo-was-called"
    script = bin_dir / "sudo"
    script.write_text(f"#!/bin/sh\ntouch '{marker}'\nexit 1\n")
    script.chmod(0o755)
    return bin_dir, marker


DRY_RUN_STEPS = [
    # probe arguments, rendered for a normal user, rendered for root
    (["privileged", "install", "-d", "-m", "0755", "{dir}/x"],
     "sudo install -d -m 0755 {dir}/x", "install -d -m 0755 {dir}/x"),
    (["virsh", "define", "{dir}/run dir/domain.xml"],
     "sudo virsh -c qemu:///session define '{dir}/run dir/domain.xml'",
     "virsh -c qemu:///session define '{dir}/run dir/domain.xml'"),
    (["as-user", "libvirt-qemu", "qemu-img", "create", "-q", "-f", "qcow2", "{dir}/x.qcow2", "40G"],
     "sudo -u libvirt-qemu qemu-img create -q -f qcow2 {dir}/x.qcow2 40G",
     "qemu-img create -q -f qcow2 {dir}/x.qcow2 40G"),
    (["plain", "ssh-keygen", "-q", "-N", "", "-C", "it's"],
     "ssh-keygen -q -N '' -C 'it'\\''s'", "ssh-keygen -q -N '' -C 'it'\\''s'"),
    (["privileged", "rm", "-rf", "--", "{dir}/x"],
     "sudo rm -rf -- {dir}/x", "rm -rf -- {dir}/x"),
]


def check_dry_run_rendering(probe, directory, account, sudo_expected):
    bin_dir, marker = recording_sudo(directory)
    if account is not None:
        os.chown(bin_dir, account.pw_uid, account.pw_gid)
    env = environment(directory, PATH=f"{bin_dir}:{SYSTEM_PATH}", LIBVIRT_URI="qemu:///session",
                      VM_AGENT_HOME=directory / "agent")
    for args, for_user, for_root in DRY_RUN_STEPS:
        argv = [a.format(dir=directory) for a in args]
        result = run([probe, "dry-run", *argv], env, account)
        rendered = (for_user if sudo_expected else for_root).format(dir=directory)
        assert (result.returncode, result.stdout, result.stderr) == (
            0, f"quarro vm:     + {rendered}\n", ""), argv
    assert not (directory / "x").exists(), "a dry-run step ran"
    assert not (directory / "x.qcow2").exists(), "a dry-run step ran"
    assert not marker.exists(), "sudo was called in dry-run mode"


def test_dry_run_rendering_as_a_normal_user(probe, human, human_tmp):
    check_dry_run_rendering(probe, human_tmp, human, sudo_expected=True)


def test_dry_run_rendering_as_root(probe, root_tmp):
    if os.geteuid() != 0:
        pytest.skip("needs root")
    check_dry_run_rendering(probe, root_tmp, None, sudo_expected=False)


def flock_waiters(inode):
    """Pids blocked in flock on the file with `inode` (from /proc/locks)."""
    waiters = []
    with open("/proc/locks") as locks:
        for line in locks:
            match = re.match(r"\d+: -> FLOCK\s+\S+\s+WRITE\s+(\d+)\s+[0-9a-f]+:[0-9a-f]+:(\d+)\s",
                             line)
            if match and int(match.group(2)) == inode:
                waiters.append(int(match.group(1)))
    return waiters


def test_state_lock_serialises_two_processes(vm, probe, human, human_tmp):
    env = environment(human_tmp)
    holder = subprocess.Popen([os.fspath(probe), "hold-lock"], env=env, cwd=human_tmp,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, **as_user(human))
    waiter = None
    try:
        assert holder.stdout.readline() == "locked\n"
        inode = (human_tmp / "state" / "lock").stat().st_ino
        # up without dry-run takes the lock before it looks at the id; with a bad
        # id it ends as soon as it has the lock, changing nothing else.
        waiter = subprocess.Popen([os.fspath(vm), "up", "--id", "bad_id"], env=env, cwd=human_tmp,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, **as_user(human))
        deadline = time.monotonic() + 60
        while waiter.pid not in flock_waiters(inode):
            assert waiter.poll() is None, f"up did not wait for the lock: {waiter.stderr.read()}"
            assert time.monotonic() < deadline, "up never blocked on the state lock"
            time.sleep(0.05)
        assert waiter.poll() is None

        holder.stdin.close()
        assert holder.wait(timeout=30) == 0
        out, err = waiter.communicate(timeout=30)
        assert (waiter.returncode, out, err) == (
            1, "", "quarro vm: error: bad --id 'bad_id': use [A-Za-z0-9-], at most 48 chars\n")
    finally:
        for process in (holder, waiter):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
