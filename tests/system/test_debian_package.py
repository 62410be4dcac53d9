"""The Debian package as a Debian user meets it: built by scripts/package.sh,
checked by lintian, installed with apt into a fresh minimal Debian 12 root
(apt resolves its dependencies from the machine's mirror), used there, and
purged again without a trace.

The root is a copy of the cached one of scripts/debian-root.sh, entered with
chroot inside a private mount namespace of its own (unshare), where /dev and
/proc are mounted for it; the copy is removed at the end. apt first installs
what the package depends on and recommends, then the package itself: the
root's files before the package's install, after it and after its purge are
compared, so that the package is seen to add exactly its own files and to
leave nothing behind."""

import json
import os
import pathlib
import re
import shutil
import stat
import tempfile

import pytest

import harness
from harness import files, mounts
from install_layout import (COMPLETIONS, EXAMPLES, MAN_PAGES, PROGRAMS, SOURCE_DIR,
                            SUDOERS_TEMPLATE, expected_files, require_tools)

PACKAGE = "opencode-quarro"
ROOT_PACKAGES = "man-db,bash-completion"  # in the cached root: to read pages, to complete
SHARED_DOC = f"share/doc/{PACKAGE}"  # copyright and changelog, by debhelper
BIN = "/usr/bin"

# Enters the root: run by unshare in a new mount namespace whose mounts are
# private, so neither mount is seen outside and both end with the command.
ENTER = r"""
root=$1
shift
/usr/bin/mount --rbind /dev "$root/dev" &&
/usr/bin/mount -t proc proc "$root/proc" &&
exec /usr/sbin/chroot "$root" "$@"
"""
ROOT_ENV = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=/root", "LC_ALL=C.UTF-8", "TERM=dumb", "DEBIAN_FRONTEND=noninteractive",
            # The dependency sudo refuses its removal on a system without a
            # root password unless told so.
            "SUDO_FORCE_REMOVE=yes"]
# Not part of the root's files: the kernel's, the mounted ones, and /tmp,
# which holds the package file.
NOT_COMPARED = {"proc", "dev", "sys", "tmp"}


def in_root(root, argv, timeout=300):
    return harness.run(["unshare", "--mount", "--propagation", "private", "--",
                        "/bin/sh", "-c", ENTER, "enter", root,
                        "/usr/bin/env", "-i", *ROOT_ENV, *argv], timeout=timeout)


def in_root_ok(root, argv, timeout=300):
    result = in_root(root, argv, timeout)
    assert result.returncode == 0, f"{argv}: {result.stdout}\n{result.stderr}"
    return result.stdout


def root_files(root):
    """Every path in the root (but NOT_COMPARED), with its kind: "/" for a
    directory, "@" for a symbolic link, "" for anything else."""
    found = {}
    for directory, dirs, names in os.walk(root):
        here = pathlib.Path(directory)
        if here == root:
            dirs[:] = [d for d in dirs if d not in NOT_COMPARED]
        for name in dirs + names:
            path = here / name
            mode = path.lstat().st_mode
            kind = "/" if stat.S_ISDIR(mode) else "@" if stat.S_ISLNK(mode) else ""
            found["/" + os.fspath(path.relative_to(root))] = kind
    return found


def remove_root(top):
    """Removes the copied root; refuses while anything is mounted below it."""
    below = [e.mount_point for e in mounts.read_mountinfo()
             if os.path.commonpath([os.fspath(top), e.mount_point]) == os.fspath(top)]
    assert below == [], f"still mounted in the copied root: {below}"
    files.remove_tree(top)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    require_tools("dpkg-buildpackage", "dh", "lintian")
    if os.geteuid() != 0:
        pytest.skip("needs root")
    out = tmp_path_factory.mktemp("package")
    result = harness.run(["bash", SOURCE_DIR / "scripts" / "package.sh", out], timeout=840)
    assert result.returncode == 0, result.stdout + result.stderr
    [deb] = out.glob("*.deb")
    return deb


@pytest.fixture(scope="module")
def version():
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"^project\(quarro VERSION ([0-9.]+)", text, re.M).group(1)


@pytest.fixture(scope="module")
def cached_root():
    if os.geteuid() != 0:
        pytest.skip("needs root")
    require_tools("unshare", "chroot")
    result = harness.run(["bash", SOURCE_DIR / "scripts" / "debian-root.sh",
                          "--include", ROOT_PACKAGES], timeout=600)
    assert result.returncode == 0, result.stderr
    return pathlib.Path(result.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def system(deb, cached_root):
    """The copied root with the package installed, and the root's files
    before that install."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="quarro-debian-root-", dir="/var/tmp"))
    try:
        root = top / "root"
        harness.run(["cp", "-a", cached_root, root], check=True, timeout=300)
        shutil.copy("/etc/resolv.conf", root / "etc" / "resolv.conf")
        # No services start in the root (what every chroot build does).
        policy = root / "usr" / "sbin" / "policy-rc.d"
        policy.write_text("#!/bin/sh\nexit 101\n")
        policy.chmod(0o755)
        shutil.copy(deb, root / "tmp")
        package = f"/tmp/{deb.name}"

        in_root_ok(root, ["apt-get", "update", "-qq"])
        # What the package needs and recommends first, resolved by apt from the
        # package's own fields, so that the root's files before and after the
        # package's install differ by the package alone.
        needs = ", ".join(harness.run(["dpkg-deb", "-f", deb, field], check=True).stdout.strip()
                          for field in ("Depends", "Recommends"))
        in_root_ok(root, ["apt-get", "satisfy", "-y", "-q", needs], timeout=600)
        before = root_files(root)
        in_root_ok(root, ["apt-get", "install", "-y", "-q", package])
        yield root, before
    finally:
        remove_root(top)


def listed(root):
    """What `dpkg -L` says the installed package owns."""
    return set(in_root_ok(root, ["dpkg", "-L", PACKAGE]).split()) - {"/."}


# --- the package file ------------------------------------------------------------

def test_lintian_reports_no_error_and_no_warning(deb):
    result = harness.run(["lintian", "--fail-on", "error,warning", deb], timeout=300)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert (result.returncode, tags) == (0, []), result.stdout + result.stderr


def package_names(field):
    return {re.match(r"\s*([a-z0-9][a-z0-9+.-]*)", part).group(1)
            for part in field.replace("|", ",").split(",") if part.strip()}


def test_package_fields_and_files(deb, version, tmp_path):
    def field(name):
        return harness.run(["dpkg-deb", "-f", deb, name], check=True).stdout.strip()

    architecture = harness.run(["dpkg", "--print-architecture"], check=True).stdout.strip()
    assert (field("Package"), field("Version"), field("Architecture")) == \
        (PACKAGE, version, architecture)
    assert re.fullmatch(r"[^<>]+ <[^<>@\s]+@[^<>@\s]+\.[a-z]+>", field("Maintainer"))
    assert "localhost" not in field("Maintainer")
    assert field("Description").startswith("hand a project directory to the OpenCode agent")
    depends = package_names(field("Depends"))
    assert {"sudo", "mount", "git", "curl"} <= depends
    assert {"libc6", "libfmt9", "libssl3", "libstdc++6"} <= depends  # by dpkg-shlibdeps
    assert "util-linux" not in depends  # essential: never a dependency
    assert {"gh", "openssh-client", "bash-completion"} <= package_names(field("Recommends"))
    assert {"libvirt-clients", "libvirt-daemon-system", "qemu-system-x86", "qemu-utils",
            "cloud-image-utils", "passt"} <= package_names(field("Suggests"))
    # No conffile: nothing is enabled by installing.
    assert harness.run(["dpkg-deb", "-I", deb, "conffiles"]).returncode != 0

    # The install rules' files with their modes, the manual pages compressed,
    # and debhelper's copyright and changelog beside them.
    wanted = {(f"{p}.gz" if p in MAN_PAGES.values() else p): mode
              for p, mode in expected_files().items()}
    wanted.update({f"{SHARED_DOC}/copyright": 0o644, f"{SHARED_DOC}/changelog.gz": 0o644})
    entries = {}
    for line in harness.run(["dpkg-deb", "-c", deb], check=True).stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", path
        if not mode.startswith("d"):
            entries[path.removeprefix("./usr/")] = mode
    assert entries == {p: stat.filemode(stat.S_IFREG | m) for p, m in wanted.items()}

    unpacked = tmp_path / "unpacked"
    harness.run(["dpkg-deb", "-x", deb, unpacked], check=True)
    copyright_text = (unpacked / "usr" / SHARED_DOC / "copyright").read_text()
    assert copyright_text.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    if SUDOERS_TEMPLATE.exists():
        assert "/usr/bin/quarro " in (unpacked / "usr" / EXAMPLES / "sudoers.d/quarro").read_text()


# --- installed with apt ------------------------------------------------------------

def test_install_adds_exactly_the_package_files(system):
    root, before = system
    added = set(root_files(root)) - set(before)
    owned = listed(root)
    dpkg_state = {p for p in added if p.startswith(f"/var/lib/dpkg/info/{PACKAGE}.")}
    assert added - dpkg_state == owned - set(before)
    assert not any(p.startswith("/etc/") for p in owned)  # nothing enabled, no conffile


def test_every_program_runs_and_reports_its_version(system, version):
    root, _ = system
    for program in PROGRAMS:
        assert in_root_ok(root, ["sh", "-c", 'command -v "$0"', program]).strip() == \
            f"{BIN}/{program}"
        first = in_root_ok(root, [program, "--version"]).splitlines()[0]
        if program == "quarro-vm":
            assert first.startswith("quarro vm "), first  # versioned on its own
        else:
            assert first == f"{program} {version}"


def test_programs_find_each_other_at_their_installed_paths(system):
    root, _ = system
    # `quarro vm` runs /usr/bin/quarro-vm.
    assert in_root_ok(root, ["quarro", "vm", "--version"]) == \
        in_root_ok(root, ["quarro-vm", "--version"])
    # `quarro doctor` finds the bridge program that quarro --bridge starts.
    doctor = json.loads(in_root(root, ["quarro", "doctor", "--json"]).stdout)
    [bridge] = [c for c in doctor["checks"] if c["name"] == "bridge program"]
    assert (bridge["status"], bridge["detail"]) == ("ok", f"{BIN}/quarro-bridge")
    # The example's MCP entry names quarro-mcp, which is on PATH (see above).
    config = json.loads((root / "usr" / EXAMPLES / "opencode" / "opencode.json").read_text())
    assert config["mcp"]["quarro"]["command"] == ["quarro-mcp"]


@pytest.mark.parametrize("program", sorted(MAN_PAGES))
def test_man_page_opens(system, program):
    root, _ = system
    page = MAN_PAGES[program]
    section = page.rsplit(".", 1)[1]
    found = in_root_ok(root, ["man", "-w", program]).strip()
    assert found == f"/usr/{page}.gz"
    # The page man found, opened as a file: man-db would keep a formatted copy
    # of a page opened by name in its cache, which is man-db's, not the package's.
    result = in_root(root, ["env", "MANWIDTH=80", "man", "--warnings", "-P", "cat", "-l", found])
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout.splitlines()[0].startswith(f"{program.upper()}({section})")


LOADS_COMPLETION = r"""
source /usr/share/bash-completion/bash_completion || exit 3
complete -p "$1" 2>/dev/null && exit 4  # not loaded before it is needed
_completion_loader "$1"
complete -p "$1"
"""


@pytest.mark.parametrize("program", ["quarro", "quarro-vm"])
def test_bash_completion_loads_the_file_on_demand(system, program):
    root, _ = system
    assert (root / "usr" / COMPLETIONS / program).is_file()
    line = in_root_ok(root, ["bash", "--noprofile", "--norc", "-c", LOADS_COMPLETION,
                             "complete", program]).strip()
    assert line.startswith("complete -F _quarro") and line.endswith(f" {program}"), line


def test_purge_leaves_nothing_of_the_package(system):
    root, before = system
    owned = listed(root)
    in_root_ok(root, ["apt-get", "purge", "-y", "-q", PACKAGE])
    status = in_root(root, ["dpkg-query", "-W", "-f", "${db:Status-Abbrev}", PACKAGE])
    assert status.stdout.strip() in ("", "un"), status.stdout
    left = sorted(p for p in owned - set(before) if os.path.lexists(root / p.lstrip("/")))
    assert left == []
    assert root_files(root) == before
