"""The install rules, the man pages, the bash completions and the OpenCode
example files, checked the way a person installing quarro meets them:
`cmake --install` into a staging directory, `man` on the installed pages, bash
completing real command lines (export names from real idmapped exports), and
the agent server's start script run as the agent account. The Debian package
built from the same rules is installed and purged by test_debian_package.py."""

import grp
import json
import os
import pathlib
import re
import shutil
import stat
import tempfile

import pytest

import harness
from harness import files
from cli_helpers import agent_server, sidecar  # noqa: F401
from unit_helpers import analyzer_exposure
from install_layout import (COMPLETIONS, EXAMPLES, MAN_PAGES, SUDOERS_TEMPLATE, expected_files,
                            files_below, require_tools)


@pytest.fixture(scope="module")
def build_dir():
    build = os.environ.get("QUARRO_BUILD_DIR")
    if not build:
        pytest.skip("QUARRO_BUILD_DIR is not set (run the system tests through ctest)")
    return pathlib.Path(build)


def install(build_dir, prefix):
    """`cmake --install` of the build into a new staging directory that every
    test account can read; returns the staging directory."""
    staging = pathlib.Path(tempfile.mkdtemp(prefix="quarro-install-"))
    os.chmod(staging, 0o755)
    result = harness.run(["cmake", "--install", build_dir, "--prefix", prefix],
                         env={"DESTDIR": os.fspath(staging)})
    if result.returncode != 0:
        shutil.rmtree(staging)
        raise AssertionError(f"cmake --install failed:\n{result.stdout}\n{result.stderr}")
    return staging


@pytest.fixture(scope="module")
def installed(build_dir):
    """The install with the prefix /usr (where the programs look for each
    other): the staging directory's usr/."""
    staging = install(build_dir, "/usr")
    try:
        yield staging / "usr"
    finally:
        shutil.rmtree(staging)


# --- install rules ---------------------------------------------------------------

def test_install_puts_exactly_the_expected_files_below_the_prefix(installed):
    staging = installed.parent
    assert sorted(os.listdir(staging)) == ["usr"]
    assert files_below(installed) == expected_files()


@pytest.mark.skipif(not SUDOERS_TEMPLATE.exists(), reason="no sudoers template in this tree")
@pytest.mark.parametrize("prefix", ["/usr", "/opt/quarro"])
def test_sudoers_example_names_quarro_where_this_install_put_it(build_dir, prefix):
    staging = install(build_dir, prefix)
    try:
        text = (staging / prefix.lstrip("/") / EXAMPLES / "sudoers.d" / "quarro").read_text()
    finally:
        shutil.rmtree(staging)
    assert "@" + "CMAKE_" not in text
    assert f"{prefix}/bin/quarro " in text
    other = "/opt/quarro" if prefix == "/usr" else "/usr"
    assert f"{other}/bin/quarro " not in text


# --- man pages -------------------------------------------------------------------

def render(page):
    """The page as `man` shows it on an 80-column UTF-8 terminal; fails on any
    warning of man or groff."""
    result = harness.run(["man", "--warnings", "-l", page],
                         env={"LC_ALL": "C.UTF-8", "MANWIDTH": "80", "MAN_KEEP_FORMATTING": ""})
    assert (result.returncode, result.stderr) == (0, ""), f"man {page}: {result.stderr}"
    groff = harness.run(["groff", "-man", "-ww", "-z", page], env={"LC_ALL": "C.UTF-8"})
    assert (groff.returncode, groff.stderr) == (0, ""), f"groff {page}: {groff.stderr}"
    return result.stdout


OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def help_text(binary, *args):
    result = harness.run([binary, *args, "--help"], input="")
    assert result.returncode == 0, result.stderr
    return result.stdout


def cli11_entries(text):
    """The first column of each section of a CLI11 help text ("Options:",
    "Subcommands:"), the names in "-h,--help" split apart."""
    entries, current = {}, None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z]\w*:", line):
            current = entries.setdefault(line[:-1], [])
        elif current is not None and line.startswith("  ") and line.strip():
            current.extend(line.split()[0].split(","))
        elif not line.strip():
            current = None
    return entries


def documented_words(program, binary):
    """What `program --help` offers: its options, its commands and (for the VM
    manager) the environment variables its options fall back to. The VM
    manager's commands each have their own help."""
    text = help_text(binary)
    options, commands, variables = set(), set(), set()
    if program == "quarro":
        # "  quarro unmount [project]  close ...": bare words are commands,
        # bracketed ones without a dash are operands.
        for line in text.splitlines():
            if line.startswith("  quarro"):
                syntax = line[:28].split()[1:]
                options |= {w for w in syntax for w in OPTION.findall(w)}
                commands |= {w for w in syntax if re.fullmatch(r"[a-z]+", w)}
    elif program == "quarro-vm":
        top = cli11_entries(text)
        options |= set(top["Options"])
        commands |= set(top["Subcommands"])
        for command in sorted(commands):
            sub = help_text(binary, command)
            options |= set(cli11_entries(sub)["Options"])
            variables |= set(re.findall(r"\(Env:(\w+)\)", sub))
    else:
        options |= set(OPTION.findall(text))
    return options, commands, variables


def section(rendered, name):
    lines = rendered.splitlines()
    start = lines.index(name)
    end = next((i for i in range(start + 1, len(lines)) if re.match(r"[A-Z]", lines[i])),
               len(lines))
    return lines[start + 1:end]


def is_tagged(lines, word):
    """Whether some paragraph of the page is headed by `word` (alone, with its
    value, or as the long form after a short one: "-V, --version")."""
    pattern = re.compile(r"\s+(?:-\w, )?" + re.escape(word) + r"(?![\w-])")
    return any(pattern.match(line) for line in lines)


@pytest.mark.parametrize("program", sorted(MAN_PAGES))
def test_man_page_renders_cleanly_and_documents_everything_help_lists(installed, program):
    require_tools("man", "groff")
    rendered = render(installed / MAN_PAGES[program])
    lines = rendered.splitlines()
    assert lines[0].startswith(program.upper() + "(")
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "SEE ALSO"):
        assert heading in lines, f"{program}: no {heading} section"
    assert any(line.startswith(f"       {program} - ") for line in section(rendered, "NAME"))

    # Options are written \- in the source, so that every formatter shows the
    # ASCII hyphen-minus a user must type (some turn a plain - into a hyphen).
    source = [line for line in (installed / MAN_PAGES[program]).read_text().splitlines()
              if not line.startswith('.\\"')]
    assert [line for line in source if re.search(r"(?<![\w\\])-[-A-Za-z]", line)] == []

    options, commands, variables = documented_words(program, installed / "bin" / program)
    undocumented = sorted(w for w in options | commands if not is_tagged(lines, w))
    assert undocumented == [], f"{program}: --help lists them, the page has no entry"
    if variables:
        environment = "\n".join(section(rendered, "ENVIRONMENT"))
        missing = sorted(v for v in variables if not re.search(rf"\b{v}\b", environment))
        assert missing == [], f"{program}: environment variables not documented"


def test_vm_page_documents_the_domain_type_setting(installed):
    require_tools("man", "groff")
    environment = section(render(installed / MAN_PAGES["quarro-vm"]), "ENVIRONMENT")
    entry = " ".join(environment[environment.index("       VM_DOMAIN_TYPE") + 1:][:3])
    assert "kvm" in entry and "qemu" in entry


# --- bash completion -------------------------------------------------------------

COMPLETE = r"""
source "$1" || exit 3
function=$2
shift 2
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
"$function"
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
"""


def complete(installed, words, user=None, env=None):
    """The words bash's completion offers for the command line `words`, whose
    last element is the word being completed."""
    file, function = ("quarro-vm", "_quarro_vm") if words[0] == "quarro-vm" else \
        ("quarro", "_quarro")
    argv = ["bash", "--noprofile", "--norc", "-c", COMPLETE, "complete",
            installed / COMPLETIONS / file, function, *words]
    result = harness.run_as(user, argv, env=env) if user else harness.run(argv, env=env)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return set(result.stdout.splitlines())


@pytest.fixture
def vm_state(tmp_path):
    """A state directory with two run records (and a file whose name is no run
    id) and a VM root with a run directory that has no record."""
    state, root = tmp_path / "state", tmp_path / "vm-root"
    (state / "vms").mkdir(parents=True)
    (root / "runs" / "gamma").mkdir(parents=True)
    for name in ("alpha", "beta-2", "-bad"):
        (state / "vms" / f"{name}.json").write_text("{}\n")
    return {"VM_STATE": os.fspath(state), "VM_ROOT": os.fspath(root)}


TOP = {"list", "unmount", "doctor", "opencode", "vm", "--bridge", "--accept-origin", "--version",
       "-V", "--help", "-h"}
VM_TOP = {"up", "down", "list", "--help", "-h", "--version", "-V"}
UP = {"--id", "--port", "--mem", "--cpus", "--disk", "--timeout", "--dry-run", "--help", "-h"}
DOWN = {"--all", "--keep", "--force", "--dry-run", "--help", "-h"}
RUNS = {"alpha", "beta-2", "gamma"}

COMPLETION_CASES = [
    (["quarro", ""], TOP),
    (["quarro", "un"], {"unmount"}),
    (["quarro", "--b"], {"--bridge"}),
    (["quarro", "--bridge", "--v"], {"--version"}),
    (["quarro", "--bridge", "--a"], {"--accept-origin"}),
    (["quarro", "--bridge", ""], {"--bridge", "--accept-origin", "--version", "-V", "--help",
                                  "-h"}),
    (["quarro", "foo", ""], set()),
    (["quarro", "list", ""], {"--help", "-h"}),
    (["quarro", "list", "--help", ""], set()),
    (["quarro", "d"], {"doctor"}),
    (["quarro", "doctor", ""], {"--json", "--help", "-h"}),
    (["quarro", "doctor", "--json", ""], set()),
    (["quarro", "unmount", "--h"], {"--help"}),
    (["quarro", "vm", ""], VM_TOP),
    (["quarro", "vm", "d"], {"down"}),
    (["quarro", "vm", "up", ""], UP),
    (["quarro", "vm", "up", "--d"], {"--disk", "--dry-run"}),
    (["quarro", "vm", "up", "--mem", ""], set()),
    (["quarro", "vm", "up", "--mem", "4G", "--t"], {"--timeout"}),
    (["quarro", "vm", "down", ""], RUNS),
    (["quarro", "vm", "down", "a"], {"alpha"}),
    (["quarro", "vm", "down", "--keep", "b"], {"beta-2"}),
    (["quarro", "vm", "down", "alpha", ""], set()),
    (["quarro", "vm", "down", "-"], DOWN),
    (["quarro", "vm", "list", ""], {"--json", "--help", "-h"}),
    (["quarro-vm", ""], VM_TOP),
    (["quarro-vm", "up", "--p"], {"--port"}),
    (["quarro-vm", "down", ""], RUNS),
    (["quarro-vm", "down", "--all", "--"], {"--all", "--keep", "--force", "--dry-run", "--help"}),
    (["quarro-vm", "list", "--j"], {"--json"}),
]


@pytest.mark.parametrize("words,expected", COMPLETION_CASES,
                         ids=[" ".join(w) for w, _ in COMPLETION_CASES])
def test_completion_offers(installed, vm_state, words, expected):
    require_tools("bash")
    assert complete(installed, words, env=vm_state) == expected


@pytest.mark.parametrize("prefix", [["quarro-vm"], ["quarro", "vm"]])
def test_vm_completion_offers_everything_the_vm_help_lists(installed, vm_state, prefix):
    program = installed / "bin" / "quarro-vm"
    top = cli11_entries(help_text(program))
    assert set(top["Options"]) | set(top["Subcommands"]) <= \
        complete(installed, [*prefix, ""], env=vm_state)
    for command in top["Subcommands"]:
        listed = set(cli11_entries(help_text(program, command))["Options"])
        assert listed <= complete(installed, [*prefix, command, "-"], env=vm_state), command


def test_quarro_completion_offers_everything_the_usage_lists(installed):
    options, commands, _ = documented_words("quarro", installed / "bin" / "quarro")
    assert options and commands
    # An option shown after a command ("quarro doctor [--json]") is offered after it.
    offered = complete(installed, ["quarro", ""])
    for command in commands - {"vm", "opencode"}:
        offered |= complete(installed, ["quarro", command, ""])
    assert options | commands <= offered


def test_unmount_completes_the_export_names_quarro_list_shows(
        installed, binaries, users, sidecar, agent_roots, human_dir, sudo_idmap_mount):
    for source, name in (("alpha", "alpha"), ("two words", "two words"),
                         ("m\u00fcnchen", "m\u00fcnchen-app")):
        sudo_idmap_mount(human_dir(source), agent_roots.coding / name)
    quarro = os.fspath(binaries.quarro)
    cases = [
        ("", {"alpha", "two\\ words", "m\u00fcnchen-app"}),
        ("t", {"two\\ words"}),
        ("m\u00fc", {"m\u00fcnchen-app"}),
        ("x", set()),
    ]
    for cur, expected in cases:
        got = complete(installed, [quarro, "unmount", cur], user=users.human,
                       env={"LANG": "C.UTF-8"})
        assert (cur, got) == (cur, expected)
    assert complete(installed, [quarro, "unmount", "alpha", ""], user=users.human) == set()


def test_unmount_completion_is_silent_without_an_agent_server(installed, binaries, users,
                                                               agent_roots):
    # No sidecar: `quarro list` fails, and completion offers nothing, quietly.
    assert complete(installed, [os.fspath(binaries.quarro), "unmount", ""],
                    user=users.human) == set()


# --- OpenCode wiring -------------------------------------------------------------

def test_mcp_entry_runs_the_installed_quarro_mcp(installed):
    config = json.loads((installed / EXAMPLES / "opencode" / "opencode.json").read_text())
    entry = config["mcp"]["quarro"]
    # The timeout's figure is checked against the bridge's limits in test_opencode_config.py.
    assert entry == {"type": "local", "command": ["quarro-mcp"], "enabled": True,
                     "timeout": entry["timeout"]}
    assert (installed / "bin" / entry["command"][0]).is_file()


def service_settings(text):
    settings = {}
    current = None
    for line in text.splitlines():
        if line.startswith("["):
            current = line
        elif "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault((current, key), []).append(value)
    return settings


def test_service_runs_the_start_script_as_the_agent(installed):
    examples = installed / EXAMPLES / "opencode"
    unit = service_settings((examples / "opencode-agent.service").read_text())
    script = (examples / "opencode-agent-serve").read_text()
    assert unit[("[Service]", "User")] == ["opencode-agent"]
    assert unit[("[Service]", "RuntimeDirectory")] == ["opencode-agent"]
    [exec_start] = unit[("[Service]", "ExecStart")]
    assert exec_start.split()[0].endswith("/opencode-agent-serve")
    # Every setting the unit passes is one the script reads.
    for value in unit[("[Service]", "Environment")]:
        name = value.split("=", 1)[0]
        assert f"${{{name}:-" in script, name


WRAPPER = r"""#!/bin/bash
# Logs its argument vector, then runs the program of its name from REAL_PATH.
name=${0##*/}
{ printf '%s' "$name"; printf ' %s' "$@"; printf '\n'; } >>"$ARGV_LOG"
IFS=:
for dir in $REAL_PATH; do
  if [[ -x $dir/$name && ! -d $dir/$name ]]; then exec "$dir/$name" "$@"; fi
done
exit 127
"""

FAKE_OPENCODE = r"""#!/usr/bin/python3
# Stands in for `opencode serve`: records its arguments, the password it was
# given, its umask, and every process whose command line shows that password.
import json, os, sys
password = os.environ.get("OPENCODE_SERVER_PASSWORD", "")
umask = os.umask(0)
shown = []
for entry in os.listdir("/proc"):
    if entry.isdigit():
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if password and password.encode() in f.read():
                    shown.append(int(entry))
        except OSError:
            pass
with open(os.environ["RECORD"], "w") as f:
    json.dump({"argv": sys.argv[1:], "password": password, "shown": shown, "umask": umask}, f)
"""


@pytest.fixture
def serve_world(installed, users, tmp_path):
    """Everything to run the start script as the agent: a run directory of the
    agent's, every program on PATH replaced by a wrapper that logs its argument
    vector, and a stand-in opencode."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="quarro-serve-"))
    os.chmod(top, 0o755)
    try:
        run_dir = pathlib.Path(files.make_dir(top / "run", users.agent, 0o750))
        out = pathlib.Path(files.make_dir(top / "out", users.agent, 0o755))
        home = pathlib.Path(files.make_dir(top / "home", users.agent, 0o755))
        coding = home / "coding root"
        wrappers = top / "wrappers"
        wrappers.mkdir(mode=0o755)
        (wrappers / ".wrapper").write_text(WRAPPER)
        os.chmod(wrappers / ".wrapper", 0o755)
        real_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
        for directory in real_path.split(":"):
            if os.path.isdir(directory):
                for name in os.listdir(directory):
                    if not (wrappers / name).exists():
                        os.symlink(wrappers / ".wrapper", wrappers / name)
        opencode = top / "opencode"
        opencode.write_text(FAKE_OPENCODE)
        os.chmod(opencode, 0o755)
        env = {
            "PATH": os.fspath(wrappers), "REAL_PATH": real_path,
            "ARGV_LOG": os.fspath(out / "argv.log"), "RECORD": os.fspath(out / "record.json"),
            "OPENCODE_BIN": os.fspath(opencode), "OPENCODE_AGENT_RUN_DIR": os.fspath(run_dir),
            "OPENCODE_AGENT_PORT": "4321", "OPENCODE_AGENT_CODING_ROOT": os.fspath(coding),
            "OPENCODE_AGENT_GROUP": grp.getgrgid(users.agent.gid).gr_name,
        }
        script = installed / EXAMPLES / "opencode" / "opencode-agent-serve"
        yield dict(env=env, run_dir=run_dir, out=out, script=script, coding=coding)
    finally:
        files.remove_tree(top)


def test_start_script_writes_the_sidecar_atomically_and_keeps_the_password_off_argv(
        serve_world, users):
    run_dir, out = serve_world["run_dir"], serve_world["out"]
    sidecar_path = run_dir / "server.json"
    harness.run_as(users.agent, ["sh", "-c", 'echo stale > "$0"', sidecar_path], check=True)
    stale = open(sidecar_path)  # a reader that has the old file open
    try:
        result = harness.run_as(users.agent, [serve_world["script"]], env=serve_world["env"])
        assert (result.returncode, result.stderr) == (0, ""), result.stderr
        assert stale.read() == "stale\n"
    finally:
        stale.close()

    record = json.loads((out / "record.json").read_text())
    assert record["argv"] == ["serve", "--hostname", "127.0.0.1", "--port", "4321"]
    assert record["shown"] == []
    password = record["password"]
    assert re.fullmatch(r"[0-9a-f]{64}", password)

    content = json.loads(sidecar_path.read_text())
    assert content == {"url": "http://127.0.0.1:4321", "password": password,
                       "projects_root": os.fspath(serve_world["coding"])}
    status = sidecar_path.stat()
    assert (stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid) == \
        (0o640, users.agent.uid, users.agent.gid)
    assert sorted(os.listdir(run_dir)) == ["server.json"]

    log = (out / "argv.log").read_text()
    started = {line.split(" ", 1)[0] for line in log.splitlines()}
    assert {"mktemp", "chmod", "mv"} <= started
    assert password not in log

    # A second start draws a new password.
    again = harness.run_as(users.agent, [serve_world["script"]], env=serve_world["env"])
    assert again.returncode == 0, again.stderr
    assert json.loads(sidecar_path.read_text())["password"] not in (password, "")


@pytest.mark.parametrize("setting,expected", [(None, 0o027), ("0022", 0o022)])
def test_start_script_gives_the_server_its_umask_and_keeps_the_sidecar_readable_by_the_group(
        serve_world, users, setting, expected):
    """Started with a private umask, as the service starts it (UMask=0077): the
    sidecar is still readable by the agent's group, and the server gets
    OPENCODE_AGENT_UMASK, or else the umask the script was started with."""
    env = dict(serve_world["env"])
    if setting is not None:
        env["OPENCODE_AGENT_UMASK"] = setting
    start = "027" if setting is None else "077"
    result = harness.run_as(users.agent, ["sh", "-c", f'umask {start} && exec "$0"',
                                          serve_world["script"]], env=env)
    assert (result.returncode, result.stderr) == (0, "")
    record = json.loads((serve_world["out"] / "record.json").read_text())
    assert record["umask"] == expected
    assert stat.S_IMODE((serve_world["run_dir"] / "server.json").stat().st_mode) == 0o640


def test_service_is_sandboxed_as_the_offline_analyzer_rates_it(installed):
    require_tools("systemd-analyze")
    unit = installed / EXAMPLES / "opencode" / "opencode-agent.service"
    exposure, report = analyzer_exposure(["systemd-analyze"], unit)
    assert exposure <= 2.0, report
    settings = service_settings(unit.read_text())
    # An agent that runs a JIT, reaches its model and talks to the bridges.
    assert ("[Service]", "MemoryDenyWriteExecute") not in settings
    assert ("[Service]", "PrivateNetwork") not in settings
    assert "AF_UNIX" in settings[("[Service]", "RestrictAddressFamilies")][0].split()


def test_start_script_keeps_the_coding_root_closed_to_third_users(serve_world, users):
    """Made when missing, and put right when the agent opened it: the agent's,
    group opencode-agent, 0750 (quarro mounts under nothing else)."""
    coding = serve_world["coding"]
    for _ in range(2):
        result = harness.run_as(users.agent, [serve_world["script"]], env=serve_world["env"])
        assert (result.returncode, result.stderr) == (0, "")
        status = coding.stat()
        assert (stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid) == \
            (0o750, users.agent.uid, users.agent.gid)
        harness.run_as(users.agent, ["chmod", "0755", coding], env=serve_world["env"], check=True)


def test_start_script_refuses_settings_it_cannot_write_or_serve(serve_world, users):
    missing = serve_world["run_dir"] / "missing"
    prefix = "opencode-agent-serve: "
    root_message = ("OPENCODE_AGENT_CODING_ROOT must be an absolute path without quotes, "
                    "backslashes or control characters\n")
    cases = [
        ({"OPENCODE_AGENT_PORT": "80a"},
         "OPENCODE_AGENT_PORT must be a port number from 1 to 65535, not '80a'\n"),
        ({"OPENCODE_AGENT_PORT": "70000"},
         "OPENCODE_AGENT_PORT must be a port number from 1 to 65535, not '70000'\n"),
        ({"OPENCODE_AGENT_PORT": "0"},
         "OPENCODE_AGENT_PORT must be a port number from 1 to 65535, not '0'\n"),
        ({"OPENCODE_AGENT_UMASK": "0o22"},
         "OPENCODE_AGENT_UMASK must be an octal umask such as 0022, not '0o22'\n"),
        ({"OPENCODE_AGENT_CODING_ROOT": "coding"}, root_message),
        ({"OPENCODE_AGENT_CODING_ROOT": '/srv/"x"'}, root_message),
        ({"OPENCODE_AGENT_CODING_ROOT": "/srv/a\\b"}, root_message),
        ({"OPENCODE_AGENT_RUN_DIR": os.fspath(missing)},
         f"{missing} is not a directory (the service's RuntimeDirectory= makes it)\n"),
    ]
    for change, message in cases:
        env = dict(serve_world["env"], **change)
        result = harness.run_as(users.agent, [serve_world["script"]], env=env)
        assert (change, result.returncode, result.stderr) == (change, 1, prefix + message)
        assert os.listdir(serve_world["run_dir"]) == []
        assert not (serve_world["out"] / "record.json").exists()
