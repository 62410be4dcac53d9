"""systemd's security analyzer on the agent server's unit."""

import re

import harness


def analyzer_exposure(analyzer, unit, offline=True):
    """(overall exposure, report) that `systemd-analyze security` gives `unit`:
    a unit file read offline, or with offline=False a unit the running systemd
    has loaded. `analyzer` is the argument vector that runs systemd-analyze."""
    argv = [*analyzer, "security", "--no-pager", *(["--offline=true"] if offline else []), unit]
    result = harness.run(argv, env={"SYSTEMD_COLORS": "0", "LC_ALL": "C.UTF-8"})
    assert result.returncode == 0, result.stdout + result.stderr
    match = re.search(r"Overall exposure level for \S+: (\d+\.\d) ", result.stdout)
    assert match, result.stdout
    return float(match.group(1)), result.stdout
