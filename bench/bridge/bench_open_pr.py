"""open_pr wall time against a shell script that runs the same git and gh
commands back to back, on the loopback github.com and the test's GitHub API.
Each round pushes a new branch and creates its pull request through both. Run
as root after scripts/prepare-machine.sh:

    QUARRO_BUILD_DIR=build/... python3 -m pytest -s -p no:cacheprovider bench/bridge/bench_open_pr.py

It prints the medians and their ratio; it asserts nothing about speed."""

import os
import pathlib
import secrets
import shutil
import statistics
import time

import harness  # noqa: F401  (the system tests' helpers, put on sys.path by conftest)
from bridge_helpers import (OWNER, Bridge, GhApi, call, git, make_bridge_dirs, make_repository,
                            open_pr_request, run_as_user, tool_text, write_gh_config,
                            write_origin_record)

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "10"))
SCRIPT = pathlib.Path(__file__).with_name("open_pr_same_commands.sh")


def test_open_pr_against_the_same_commands_in_a_shell_script(
        users, agent_roots, human_tmp, human_dir, sudo_idmap_mount, loopback_github, binaries):
    name = f"bench-{secrets.token_hex(4)}"
    loopback_github.create_repo(f"{OWNER}/{name}")
    remote = loopback_github.remote(f"{OWNER}/{name}")
    project = human_dir("project")
    make_repository(users.human, project, remote)
    for i in range(ROUNDS):
        for kind in ("bridge", "shell"):
            git(users.human, project, "branch", f"feat/{kind}-{i}", "feat/x")
    agent_path = agent_roots.coding / "proj"
    sudo_idmap_mount(project, agent_path)
    bridge_dir = make_bridge_dirs(agent_roots.coding, users.human, users.agent)
    write_origin_record(bridge_dir, "proj", project, remote, users.human)
    api = GhApi(human_tmp)
    gh_dir = write_gh_config(human_tmp / "gh", users.human, True, api.socket_path)
    script = human_tmp / SCRIPT.name
    shutil.copy(SCRIPT, script)
    os.chmod(script, 0o755)
    env = {"GH_CONFIG_DIR": os.fspath(gh_dir)}
    bridge = Bridge(binaries.quarro_bridge, users.human, bridge_dir / "bridge-1.sock",
                    users.agent.uid, users.agent.gid, agent_roots.coding,
                    human_tmp / "bridge.log", env=env)
    try:
        bridge.wait_listening()
        bridge_times, shell_times = [], []
        for i in range(ROUNDS):
            start = time.monotonic()
            response = call(users.agent, bridge.socket_path,
                            open_pr_request(agent_path, branch=f"feat/bridge-{i}"))
            bridge_times.append(time.monotonic() - start)
            assert tool_text(response)[0] is False, response

            start = time.monotonic()
            result = run_as_user(users.human, [script, project, f"feat/shell-{i}",
                                               f"{OWNER}/{name}", "Add x", "Adds x.\n",
                                               human_tmp / "script-state.git", remote], env=env)
            shell_times.append(time.monotonic() - start)
            assert "/pull/" in result.stdout
        b, s = statistics.median(bridge_times), statistics.median(shell_times)
        print(f"\nopen_pr over {ROUNDS} rounds: bridge (client included) median {b * 1000:.0f} ms, "
              f"shell script median {s * 1000:.0f} ms, ratio {b / s:.3f}")
    finally:
        bridge.stop()
        api.close()
        loopback_github.delete_repo(f"{OWNER}/{name}")
