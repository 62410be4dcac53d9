"""What quarro's install rules put below the prefix, shared by the test of the
install rules and the test of the Debian package built from them."""

import os
import pathlib
import shutil
import stat

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("QUARRO_SOURCE_DIR") or pathlib.Path(__file__).parents[2])
SUDOERS_TEMPLATE = SOURCE_DIR / "examples" / "sudoers.d" / "quarro.in"

PROGRAMS = ["quarro", "quarro-bridge", "quarro-mcp", "quarro-vm"]
MAN_PAGES = {  # program -> installed page, below the prefix
    "quarro": "share/man/man1/quarro.1",
    "quarro-vm": "share/man/man1/quarro-vm.1",
    "quarro-mcp": "share/man/man1/quarro-mcp.1",
    "quarro-bridge": "share/man/man8/quarro-bridge.8",
}
COMPLETIONS = "share/bash-completion/completions"
EXAMPLES = "share/doc/quarro/examples"


def expected_files():
    """Every file the install rules put below the prefix, with its mode."""
    files = {f"bin/{p}": 0o755 for p in PROGRAMS}
    files.update({page: 0o644 for page in MAN_PAGES.values()})
    files.update({f"{COMPLETIONS}/quarro": 0o644, f"{COMPLETIONS}/quarro-vm": 0o644})
    files.update({
        f"{EXAMPLES}/opencode/opencode.json": 0o644,
        f"{EXAMPLES}/opencode/opencode-agent.service": 0o644,
        f"{EXAMPLES}/opencode/opencode-agent-serve": 0o755,
    })
    if SUDOERS_TEMPLATE.exists():
        files[f"{EXAMPLES}/sudoers.d/quarro"] = 0o644
    return files


def files_below(root):
    """The files below `root` (relative paths) with their modes."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = pathlib.Path(directory) / name
            found[os.fspath(path.relative_to(root))] = stat.S_IMODE(path.lstat().st_mode)
    return found


def require_tools(*names):
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)} "
                    "(scripts/prepare-machine.sh installs them)")
