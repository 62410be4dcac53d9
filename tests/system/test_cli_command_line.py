"""The command line of `quarro` on the real binary: every flag and usage edge,
the version, `quarro vm ...` and `quarro opencode ...`. The OpenCode CLI and the
VM manager are stand-ins that record how they were started (the real chat needs
a model, the real VM manager libvirt)."""

import os
import pathlib

import pytest

import harness
from cli_helpers import SYSTEM_PATH, stand_ins  # noqa: F401

USAGE = (
    "quarro \u2014 export the current directory and chat with the agent\n"
    "\n"
    "Usage:\n"
    "  quarro [--bridge]         mount the current directory and open the chat\n"
    "  quarro list               list the open exports under the coding root\n"
    "  quarro unmount [project]  close the current directory's export or a named one\n"
    "  quarro doctor [--json]    check every precondition and say how to fix each\n"
    "  quarro --version          print the package version\n"
    "  quarro opencode <...>     run the agent's OpenCode CLI as opencode-agent\n"
    "  quarro vm <...>           manage the disposable test VM\n"
    "\n"
    "`project` is a name from `quarro list`, an agent-side path under the\n"
    "coding root, or the host path of the exported project.\n"
    "\n"
    "OpenCode flags are not forwarded implicitly; use `quarro opencode ...`.\n"
    "\n"
    "`quarro --bridge --accept-origin` replaces the origin pinned for open_pr\n"
    "with the repository's current remote.origin.url; check that URL first.\n"
)
VERSION = "quarro 1.8.0\n"


def unexpected(arg):
    return (f"quarro: unexpected argument `{arg}` \u2014 `quarro` takes only its own flags\n"
            "quarro: use `quarro opencode ...` to run the OpenCode CLI as opencode-agent\n")


UNMOUNT_FLAG = "quarro: `--unmount` is now the `quarro unmount [project]` subcommand\n"

# argv, exit status, standard output, standard error
CASES = [
    (["--help"], 0, USAGE, ""),
    (["-h"], 0, USAGE, ""),
    (["--help", "list"], 0, USAGE, ""),
    (["--bridge", "-h", "whatever"], 0, USAGE, ""),
    (["list", "--help"], 0, USAGE, ""),
    (["list", "-h", "more"], 0, USAGE, ""),
    (["unmount", "-h", "extra"], 0, USAGE, ""),
    (["unmount", "--help"], 0, USAGE, ""),
    (["--version"], 0, VERSION, ""),
    (["-V"], 0, VERSION, ""),
    (["--bridge", "--version"], 0, VERSION, ""),
    (["-V", "--help"], 0, USAGE, ""),
    (["--version", "foo"], 0, VERSION, ""),
    (["list", "x"], 2, "", "quarro: `quarro list` takes no arguments\n"),
    (["list", "--version"], 2, "", "quarro: `quarro list` takes no arguments\n"),
    (["unmount", "a", "b"], 2, "", "quarro: `quarro unmount` takes at most one project\n"),
    (["__busy-holders"], 2, "", "quarro: __busy-holders requires a target\n"),
    (["--unmount"], 2, "", UNMOUNT_FLAG),
    (["--bridge", "--unmount"], 2, "", UNMOUNT_FLAG),
    (["--unmount", "--help"], 2, "", UNMOUNT_FLAG),
    (["foo", "--help"], 2, "", unexpected("foo")),
    (["--bridge", "list"], 2, "", unexpected("list")),
    (["--accept-origin"], 2, "",
     "quarro: `--accept-origin` is only meaningful with `--bridge`\n"),
    (["--model", "x"], 2, "", unexpected("--model")),
    (["Vm"], 2, "", unexpected("Vm")),
    ([""], 2, "", unexpected("")),
]


@pytest.mark.parametrize("argv, status, stdout, stderr", CASES,
                         ids=[" ".join(c[0]) or "empty" for c in CASES])
def test_flags_and_usage_errors(binaries, argv, status, stdout, stderr):
    result = harness.run([binaries.quarro, *argv])
    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)


def test_an_argument_that_is_not_utf8_is_never_a_subcommand(binaries):
    result = harness.run([binaries.quarro, b"li\xffst"], text=False)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr.decode() == unexpected("li\\xffst")


def test_a_busy_holder_scan_takes_only_the_first_target(binaries, tmp_path):
    held = tmp_path / "held"
    held.mkdir()
    import subprocess
    holder = subprocess.Popen(["sleep", "300"], cwd=held)
    try:
        result = harness.run([binaries.quarro, "__busy-holders", held, "/"])
        assert result.returncode == 0, result.stderr
        assert result.stdout == f"  pid {holder.pid:<8} cwd  sleep 300 \n"
        assert result.stderr == ""
    finally:
        holder.kill()
        holder.wait()


def test_a_busy_holder_scan_of_nothing_held_prints_nothing(binaries, tmp_path):
    result = harness.run([binaries.quarro, "__busy-holders", tmp_path / "nothing-here"])
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_a_busy_holder_scan_reports_a_failed_write(binaries):
    with open("/dev/full", "w") as full:
        import subprocess
        result = subprocess.run([binaries.quarro, "__busy-holders", "/"], stdout=full,
                                stderr=subprocess.PIPE, text=True)
    assert result.returncode == 1
    assert result.stderr == ("quarro: could not scan for mount holders: "
                             "No space left on device (os error 28)\n")


# --- quarro vm ---------------------------------------------------------------

def run_vm(binaries, env, *args, cwd=None):
    return harness.run([binaries.quarro, "vm", *args], env=env, cwd=cwd)


@pytest.mark.parametrize("args, forwarded", [
    ([], ["--help"]),
    (["up", "--mem", "2048"], ["up", "--mem", "2048"]),
    (["--help"], ["--help"]),
    ([""], [""]),
])
def test_vm_replaces_quarro_by_the_vm_manager(binaries, stand_ins, args, forwarded):
    vm = stand_ins.add_recorder("vm-manager")
    result = harness.run(["/usr/bin/python3", "-c",
                          "import os, sys; print(os.getpid(), flush=True); "
                          "os.execv(sys.argv[1], sys.argv[1:])",
                          binaries.quarro, "vm", *args], env={"QUARRO_VM": str(vm)})
    assert result.returncode == 0, result.stderr
    [run] = stand_ins.runs("vm-manager")
    assert run["argv"] == forwarded
    assert run["pid"] == int(result.stdout.strip())  # exec: the pid stays


def test_vm_passes_the_vm_managers_status_through(binaries, stand_ins):
    vm = stand_ins.add_recorder("vm-manager")
    result = harness.run([binaries.quarro, "vm", "down"],
                         env={"QUARRO_VM": str(vm), "QUARRO_STAND_IN_STATUS": "3"})
    assert result.returncode == 3


def vm_not_found(path):
    return (f"quarro: {path} not found \u2014 install opencode-quarro or build the dev binary "
            "with `cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release && "
            "cmake --build build/release --target quarro-vm` and set QUARRO_VM\n")


def test_vm_manager_missing_not_executable_or_not_a_file(binaries, stand_ins):
    missing = stand_ins.bin / "missing"
    not_executable = stand_ins.add_recorder("vm-not-executable")
    os.chmod(not_executable, 0o644)
    for path in (missing, not_executable, stand_ins.bin):
        result = run_vm(binaries, {"QUARRO_VM": str(path)}, "up")
        assert (result.returncode, result.stdout, result.stderr) == (127, "", vm_not_found(path))
    assert stand_ins.runs("vm-not-executable") == []


def test_vm_manager_path_is_used_as_given_even_when_empty(binaries):
    result = run_vm(binaries, {"QUARRO_VM": ""})
    assert (result.returncode, result.stderr) == (127, vm_not_found(""))


def test_vm_manager_defaults_to_usr_bin(binaries):
    if os.path.exists("/usr/bin/quarro-vm"):
        pytest.skip("/usr/bin/quarro-vm is installed on this machine")
    env = dict(os.environ)
    env.pop("QUARRO_VM", None)
    import subprocess
    result = subprocess.run([binaries.quarro, "vm"], env=env, capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (127, vm_not_found("/usr/bin/quarro-vm"))


def test_vm_manager_without_a_slash_runs_from_the_current_directory(binaries, stand_ins):
    stand_ins.add_recorder("vm-here")
    result = run_vm(binaries, {"QUARRO_VM": "vm-here", "PATH": "/nonexistent"}, "list",
                    cwd=stand_ins.bin)
    assert result.returncode == 0, result.stderr
    assert [r["argv"] for r in stand_ins.runs("vm-here")] == [["list"]]


def test_vm_manager_that_cannot_be_executed_is_reported(binaries, stand_ins):
    broken = stand_ins.add_script("vm-broken", "#!/nonexistent/interpreter\n")
    result = run_vm(binaries, {"QUARRO_VM": str(broken)})
    assert result.returncode == 127
    assert result.stderr == (f"quarro: could not run {broken}: "
                             "No such file or directory (os error 2)\n")
    # An interpreter that is a directory: the exec fails with EACCES.
    denied = stand_ins.add_script("vm-denied", "#!/tmp\n")
    result = run_vm(binaries, {"QUARRO_VM": str(denied)})
    assert result.returncode == 1
    assert result.stderr == (f"quarro: could not run {denied}: "
                             "Permission denied (os error 13)\n")


# --- quarro opencode ---------------------------------------------------------

@pytest.fixture
def agent_opencode(users, stand_ins, agent_roots):
    """The OpenCode CLI stand-in where sudo's secure_path finds it for the
    agent: a tmpfs of this test's own over /usr/local/bin (private namespace)."""
    harness.mount_tmpfs("/usr/local/bin", 0o755)
    try:
        stand_ins.add_recorder("opencode", directory="/usr/local/bin", help_text=None)
        yield
    finally:
        harness.unmount_lazily("/usr/local/bin")


@pytest.mark.parametrize("args, forwarded", [
    ([], ["--help"]),
    (["run", "--model", "x", ""], ["run", "--model", "x", ""]),
])
def test_opencode_runs_as_the_agent_in_its_home(binaries, users, stand_ins, agent_opencode,
                                                human_project, args, forwarded):
    result = harness.run_as(users.human, ["/usr/bin/python3", "-c",
                                          "import os, sys; print(os.getpid(), flush=True); "
                                          "os.execv(sys.argv[1], sys.argv[1:])",
                                          binaries.quarro, "opencode", *args],
                            cwd=human_project, env={"PATH": stand_ins.path,
                                                    "QUARRO_CLI_TEST_VARIABLE": "kept"})
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    [run] = stand_ins.runs("opencode")
    assert run["argv"] == forwarded
    assert run["uid"] == users.agent.uid
    assert run["cwd"] == users.agent.home
    assert run["home"] == users.agent.home
    # quarro became sudo: the logged sudo command is the one quarro ran.
    assert stand_ins.sudo_commands() == [["-u", "opencode-agent", "-H", "--", "opencode", *forwarded]]


def test_opencode_without_a_sudo_is_reported(binaries, users, stand_ins, human_project):
    empty = stand_ins.root / "empty"
    empty.mkdir()
    stand_ins.add_link("getent", "/usr/bin/getent")
    result = harness.run_as(users.human, [binaries.quarro, "opencode"], cwd=human_project,
                            env={"PATH": f"{empty}"})
    assert result.returncode == 127
    assert result.stderr == ("quarro: could not run opencode as opencode-agent: "
                             "No such file or directory (os error 2)\n")


def test_opencode_finds_the_home_in_etc_passwd_without_getent(binaries, users, stand_ins,
                                                              agent_opencode, human_project):
    only_sudo = stand_ins.root / "only-sudo"
    only_sudo.mkdir()
    os.chmod(only_sudo, 0o755)
    os.symlink(stand_ins.bin / "sudo", only_sudo / "sudo")
    result = harness.run_as(users.human, [binaries.quarro, "opencode", "x"], cwd=human_project,
                            env={"PATH": str(only_sudo)})
    assert result.returncode == 0, result.stderr
    [run] = stand_ins.runs("opencode")
    assert (run["argv"], run["cwd"]) == (["x"], users.agent.home)
