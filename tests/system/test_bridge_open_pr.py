"""open_pr end to end on real parts: the bridge runs as the human, the agent
connects as opencode-agent, the repository is a real export (an idmapped
mount made through sudo), git pushes over SSH to the loopback github.com and
the real gh talks to the test's own GitHub API. Every refusal is checked on a
real repository with the bare repository on the server unchanged: refused,
nothing pushed."""

import contextlib
import json
import os
import pathlib
import secrets
import subprocess
import sys

import pytest

import harness

from bridge_helpers import (OWNER, Bridge, GhApi, bare_refs, call, commit, git, make_bridge_dirs,
                            make_repository, open_pr_request, run_as_user, tool_text,
                            write_gh_config, write_origin_record)


class Scene:
    pass


@pytest.fixture
def scene(users, agent_roots, human_tmp, human_dir, sudo_idmap_mount, loopback_github, binaries):
    s = Scene()
    s.users = users
    s.name = f"hello-{secrets.token_hex(4)}"
    # Each piece is undone as soon as it exists, also when a later step of the
    # set-up fails.
    with contextlib.ExitStack() as undo:
        s.bare = loopback_github.create_repo(f"{OWNER}/{s.name}")
        undo.callback(loopback_github.delete_repo, f"{OWNER}/{s.name}")
        s.remote = loopback_github.remote(f"{OWNER}/{s.name}")
        s.project = human_dir("project")
        s.main, s.feature = make_repository(users.human, s.project, s.remote)
        s.coding = agent_roots.coding
        s.agent_path = agent_roots.coding / "proj"
        sudo_idmap_mount(s.project, s.agent_path)
        s.bridge_dir = make_bridge_dirs(agent_roots.coding, users.human, users.agent)
        s.record = write_origin_record(s.bridge_dir, "proj", s.project, s.remote, users.human)
        s.tmp = human_tmp
        s.api = GhApi(human_tmp)
        undo.callback(s.api.close)
        s.gh_dir = write_gh_config(human_tmp / "gh", users.human, True, s.api.socket_path)
        s.global_config = human_tmp / "gitconfig"
        s.global_config.write_text("")
        os.chown(s.global_config, users.human.uid, users.human.gid)
        s.bridge = Bridge(binaries.quarro_bridge, users.human, s.bridge_dir / "bridge-4242.sock",
                          users.agent.uid, users.agent.gid, agent_roots.coding,
                          human_tmp / "bridge.log",
                          env={"GH_CONFIG_DIR": os.fspath(s.gh_dir),
                               "GIT_CONFIG_GLOBAL": os.fspath(s.global_config)})
        undo.callback(s.bridge.stop)
        s.bridge.wait_listening()
        s.refs_before = bare_refs(s.bare)
        yield s


def ask(s, **arguments):
    request = open_pr_request(s.agent_path, **arguments)
    return call(s.users.agent, s.bridge.socket_path, request)


def audit_lines(s):
    path = s.bridge_dir / "audit.log"
    return [json.loads(line) for line in path.read_text().splitlines()]


def assert_refused(s, response, message):
    assert tool_text(response) == (True, message)
    assert bare_refs(s.bare) == s.refs_before, "something was pushed"
    assert "PullRequestCreate" not in s.api.state.operations


def test_open_pr_pushes_the_branch_and_creates_the_pull_request(scene):
    s = scene
    response = ask(s)
    url = f"https://github.com/{OWNER}/{s.name}/pull/1"
    assert response == {"id": 1, "jsonrpc": "2.0", "result": {
        "content": [{"text": json.dumps({"url": url}, separators=(",", ":")), "type": "text"}],
        "isError": False}}
    assert bare_refs(s.bare)["refs/heads/feat/x"] == s.feature
    pull = s.api.state.pulls[0]
    assert (pull.repository, pull.head, pull.base, pull.title, pull.body) == (
        f"{OWNER}/{s.name}", "feat/x", "main", "Add x", "Adds x.\n")
    [record] = audit_lines(s)
    assert record.pop("time") > 0
    assert record == {"ok": True, "repo": os.fspath(s.agent_path), "branch": "feat/x", "url": url}

    # The same call again: the branch is there at the same commit and the open
    # pull request is found; nothing new is created.
    operations = len(s.api.state.operations)
    assert tool_text(ask(s)) == (False, json.dumps({"url": url}, separators=(",", ":")))
    assert "PullRequestCreate" not in s.api.state.operations[operations:]
    assert len(s.api.state.pulls) == 1
    assert len(audit_lines(s)) == 2


def test_a_subdirectory_of_the_repository_names_it(scene):
    s = scene
    sub = s.project / "sub"
    os.mkdir(sub)
    os.chown(sub, s.users.human.uid, s.users.human.gid)
    response = call(s.users.agent, s.bridge.socket_path,
                    open_pr_request(s.agent_path / "sub"))
    assert tool_text(response)[0] is False
    assert bare_refs(s.bare)["refs/heads/feat/x"] == s.feature


def test_repository_hooks_and_programs_never_run(scene):
    s = scene
    marker = s.tmp / "marker"
    script = s.tmp / "planted.sh"
    script.write_text(f"#!/bin/sh\ntouch {marker}\nexit 1\n")
    os.chown(script, s.users.human.uid, s.users.human.gid)
    os.chmod(script, 0o755)
    hooks = s.project / ".git" / "hooks"
    for hook in ("pre-push", "reference-transaction", "post-checkout"):
        (hooks / hook).write_text(f"#!/bin/sh\ntouch {marker}\nexit 1\n")
        os.chmod(hooks / hook, 0o755)
    git(s.users.human, s.project, "config", "core.hooksPath", os.fspath(hooks))
    git(s.users.human, s.project, "config", "core.sshCommand", os.fspath(script))
    git(s.users.human, s.project, "config", "credential.helper", f"!{script}")
    git(s.users.human, s.project, "config", "core.fsmonitor", os.fspath(script))
    response = ask(s)
    assert tool_text(response)[0] is False, response
    assert bare_refs(s.bare)["refs/heads/feat/x"] == s.feature
    assert not marker.exists(), "a program planted in the repository ran"


@pytest.mark.parametrize("scope", ["local", "global"])
def test_url_rewrites_are_refused_only_when_local(scene, scope):
    s = scene
    # A rewrite that leaves the origin where it is still counts when local.
    rule = ("url.git@github.com:octo/.insteadOf", "git@github.com:octo/")
    if scope == "local":
        git(s.users.human, s.project, "config", *rule)
        assert_refused(s, ask(s), "refusing a repository-local url.* rewrite; remove it from "
                                  ".git/config (it can redirect the push)")
    else:
        git(s.users.human, s.project, "config", "--file", os.fspath(s.global_config), *rule)
        assert tool_text(ask(s))[0] is False
        assert bare_refs(s.bare)["refs/heads/feat/x"] == s.feature


def test_a_local_rewrite_to_another_repository_is_refused(scene, loopback_github):
    s = scene
    other = f"{OWNER}/evil-{secrets.token_hex(3)}"
    evil = loopback_github.create_repo(other)
    try:
        git(s.users.human, s.project, "config", f"url.git@github.com:{other}.insteadOf", s.remote)
        assert_refused(s, ask(s), "refusing a repository-local url.* rewrite; remove it from "
                                  ".git/config (it can redirect the push)")
        assert bare_refs(evil) == {}
    finally:
        loopback_github.delete_repo(other)


def test_origin_changed_since_the_export_is_refused(scene):
    s = scene
    git(s.users.human, s.project, "remote", "set-url", "origin", f"git@github.com:{OWNER}/other.git")
    assert_refused(s, ask(s), "remote.origin.url differs from the origin recorded for this "
                              "export; the bridge pushes only to the recorded origin (the human "
                              "accepts a new one with `quarro --bridge --accept-origin`)")


def test_two_origin_urls_are_refused(scene):
    s = scene
    git(s.users.human, s.project, "config", "--add", "remote.origin.url", s.remote)
    assert_refused(s, ask(s), "the repository has more than one origin URL")


def test_an_https_origin_is_refused(scene):
    s = scene
    https = f"https://github.com/{OWNER}/{s.name}.git"
    git(s.users.human, s.project, "remote", "set-url", "origin", https)
    write_origin_record(s.bridge_dir, "proj", s.project, https, s.users.human)
    assert_refused(s, ask(s), "the capability bridge pushes only over SSH; use an SSH remote "
                              "for origin")


def test_no_origin_record_is_refused(scene):
    s = scene
    os.unlink(s.record)
    assert_refused(s, ask(s), "no recorded origin for this export; re-run `quarro` from the "
                              "project")


def test_a_record_of_another_directory_is_refused(scene, human_dir):
    s = scene
    write_origin_record(s.bridge_dir, "proj", human_dir("elsewhere"), s.remote, s.users.human)
    assert_refused(s, ask(s), "the export changed since the remote was recorded; re-run "
                              "`quarro`")


@pytest.mark.parametrize("branch, message", [
    ("main", "refusing to open a PR from the default branch"),
    ("feature/x", "branch must start with one of: feat/, fix/, docs/, chore/, refactor/, test/, "
                  "perf/, build/, ci/, style/"),
    ("feat/x.lock", "invalid branch name: feat/x.lock"),
])
def test_branch_rules_are_applied_before_the_network(scene, branch, message):
    s = scene
    if branch != "feat/x.lock":  # git refuses to create that one
        git(s.users.human, s.project, "branch", "-f", branch, "feat/x")
    assert_refused(s, ask(s, branch=branch), message)
    assert s.api.state.operations == []  # gh was not even asked


def test_a_branch_at_another_commit_on_the_remote_is_refused(scene):
    s = scene
    git(s.users.human, s.project, "push", "-q", "origin", "main:refs/heads/feat/x")
    s.refs_before = bare_refs(s.bare)
    assert s.refs_before["refs/heads/feat/x"] == s.main
    assert_refused(s, ask(s), "branch already exists on the remote at a different commit; the "
                              "bridge only creates branches it pushed")


def test_a_symlinked_objects_directory_is_refused(scene):
    s = scene
    git_dir = s.project / ".git"
    os.rename(git_dir / "objects", git_dir / "objects-real")
    os.symlink("objects-real", git_dir / "objects")
    assert_refused(s, ask(s), "refusing a symlinked git objects")


def test_alternates_are_refused(scene):
    s = scene
    alternates = s.project / ".git" / "objects" / "info" / "alternates"
    alternates.parent.mkdir(exist_ok=True)
    alternates.write_text("")
    assert_refused(s, ask(s), "refusing a repository with git alternates; they can read objects "
                              "outside the export")


def test_gh_logged_out_is_refused_and_nothing_is_pushed(scene):
    s = scene
    write_gh_config(s.gh_dir, s.users.human, logged_in=False, api_socket=s.api.socket_path)
    assert_refused(s, ask(s), "gh is not authenticated for github.com; run `gh auth login` as "
                              "yourself")


def test_no_url_from_gh_pr_create_leaves_the_branch_pushed_and_the_next_call_finds_it(scene):
    s = scene
    s.api.state.create_prints_url = False
    assert tool_text(ask(s)) == (True, "gh pr create did not print a pull-request URL")
    assert bare_refs(s.bare)["refs/heads/feat/x"] == s.feature
    url = f"https://github.com/{OWNER}/{s.name}/pull/1"
    assert tool_text(ask(s)) == (False, json.dumps({"url": url}, separators=(",", ":")))
    assert len(s.api.state.pulls) == 1


@pytest.mark.parametrize("repo", ["/tmp", "/var/lib/opencode-agent/coding",
                                  "/var/lib/opencode-agent/coding/nothing"])
def test_a_path_outside_every_export_is_not_exported(scene, repo):
    s = scene
    response = call(s.users.agent, s.bridge.socket_path, open_pr_request(repo))
    assert response == {"error": {"code": -32000, "data": {"quarro": "not-exported"},
                                  "message": f"not a live quarro export: {repo}"},
                        "id": 1, "jsonrpc": "2.0"}
    assert bare_refs(s.bare) == s.refs_before
    record = audit_lines(s)[-1]
    assert record["kind"] == "not-exported" and record["repo"] == repo


def test_a_worktree_path_gets_the_hint(scene):
    s = scene
    agent = s.users.agent
    worktrees = s.coding / "worktrees"
    run_as_user(agent, ["mkdir", "-p", worktrees / "wt"])
    (worktrees / "wt" / ".git").write_text(f"gitdir: {s.agent_path}/.git/worktrees/wt\n")
    response = call(agent, s.bridge.socket_path, open_pr_request(worktrees / "wt"))
    assert response["error"]["message"] == (
        f"not a live quarro export: {worktrees}/wt \u2014 this is a git worktree, not an export; "
        f"pass the exported main checkout {s.agent_path} as `repo` and the worktree's branch "
        "name as `branch`")
    assert bare_refs(s.bare) == s.refs_before


def test_an_export_of_another_users_directory_is_not_exported(scene, users, agent_roots,
                                                               sudo_idmap_mount):
    s = scene
    foreign = pathlib.Path(users.other.home) / f"quarro-test-{secrets.token_hex(3)}"
    os.mkdir(foreign, 0o755)
    os.chown(foreign, users.other.uid, users.other.gid)
    try:
        target = agent_roots.coding / "foreign"
        sudo_idmap_mount(foreign, target)
        response = call(users.agent, s.bridge.socket_path, open_pr_request(target))
        assert response["error"]["message"] == f"export is not owned by the bridge user: {target}"
        assert response["error"]["data"] == {"quarro": "not-exported"}
    finally:
        harness_unmount(target)
        os.rmdir(foreign)


def harness_unmount(target):
    import harness
    for _ in harness.mounts.mounts_at(target):
        harness.unmount_lazily(target)


def test_invalid_arguments_are_refused_before_anything_else(scene):
    s = scene
    response = call(s.users.agent, s.bridge.socket_path, {
        "jsonrpc": "2.0", "id": 5, "method": "tools/call",
        "params": {"name": "open_pr", "arguments": {"repo": os.fspath(s.agent_path),
                                                    "branch": "feat/x", "title": "t",
                                                    "body": "", "z": 1, "a": 2}}})
    assert_refused(s, response, "unknown argument(s): a, z")
    [record] = audit_lines(s)
    del record["time"]
    assert record == {"ok": False, "kind": "error", "error": "unknown argument(s): a, z",
                      "repo": os.fspath(s.agent_path), "branch": "feat/x"}


# ---------------------------------------------------------------------------
# The export's configuration, hooks and objects never steer the push: each
# attack is refused or has no effect; nothing reaches another repository, no
# program of the agent's runs as the human, one audit line per call.

def plant_script(s):
    """A program of the agent's in the export, and the file it would create."""
    marker = s.tmp / f"ran-{secrets.token_hex(3)}"
    script = s.project / "planted.sh"
    script.write_text(f"#!/bin/sh\ntouch {marker}\nexit 1\n")
    os.chown(script, s.users.human.uid, s.users.human.gid)
    os.chmod(script, 0o755)
    return script, marker


def add_config(s, text):
    config = s.project / ".git" / "config"
    config.write_text(config.read_text() + text)


@pytest.fixture
def evil(loopback_github):
    name = f"{OWNER}/evil-{secrets.token_hex(3)}"
    bare = loopback_github.create_repo(name)
    yield loopback_github.remote(name), bare
    loopback_github.delete_repo(name)


LOCAL_REWRITE = ("refusing a repository-local url.* rewrite; remove it from .git/config (it can "
                 "redirect the push)")


@pytest.mark.parametrize("attack", ["pushurl", "gitproxy", "vcs-alias", "insteadof",
                                    "pushinsteadof", "include", "includeif", "hooks"])
def test_the_exports_configuration_does_not_steer_the_push(scene, evil, attack):
    s = scene
    evil_url, evil_bare = evil
    script, marker = plant_script(s)
    included = s.project / "included.cfg"
    included.write_text(f'[remote "{s.remote}"]\n\tpushurl = {evil_url}\n'
                        f'[url "{evil_url}"]\n\tpushInsteadOf = {s.remote}\n'
                        f'[core]\n\tsshCommand = {script}\n')
    section = f'[remote "{s.remote}"]\n'
    expected = None  # no effect: the honest push happens
    if attack == "pushurl":
        add_config(s, section + f"\tpushurl = {evil_url}\n")
    elif attack == "gitproxy":
        add_config(s, section + "\turl = git://github.com/octo/x\n"
                   f"[core]\n\tgitProxy = {script}\n")
    elif attack == "vcs-alias":
        add_config(s, section + f"\tvcs = x\n[alias]\n\tremote-x = !{script}\n")
    elif attack == "insteadof":
        add_config(s, f'[url "{evil_url}"]\n\tinsteadOf = {s.remote}\n')
        expected = LOCAL_REWRITE
    elif attack == "pushinsteadof":
        add_config(s, f'[url "{evil_url}"]\n\tpushInsteadOf = {s.remote}\n')
        expected = LOCAL_REWRITE
    elif attack == "include":
        add_config(s, f"[include]\n\tpath = {included}\n")
    elif attack == "includeif":
        add_config(s, f'[includeIf "gitdir:{s.project}/"]\n\tpath = {included}\n')
    elif attack == "hooks":
        hooks = s.project / "agent-hooks"
        hooks.mkdir()
        for directory in (hooks, s.project / ".git" / "hooks"):
            for hook in ("pre-push", "reference-transaction", "push-to-checkout"):
                (directory / hook).write_text(f"#!/bin/sh\ntouch {marker}\nexit 1\n")
                os.chmod(directory / hook, 0o755)
        add_config(s, f"[core]\n\thooksPath = {hooks}\n")
    response = ask(s)
    if expected is None:
        assert tool_text(response)[0] is False, response
        assert bare_refs(s.bare)["refs/heads/feat/x"] == s.feature
    else:
        assert_refused(s, response, expected)
    assert bare_refs(evil_bare) == {}, "pushed to another repository"
    assert not marker.exists(), "a program of the agent's ran as the human"
    assert len(audit_lines(s)) == 1


def private_repository(s):
    """A repository of the human's outside every export, with a secret blob."""
    private = s.tmp / "private"
    private.mkdir()
    os.chown(private, s.users.human.uid, s.users.human.gid)
    git(s.users.human, private, "init", "-q")
    secret = commit(s.users.human, private, "secret.txt", f"secret {secrets.token_hex(8)}\n")
    blob = git(s.users.human, private, "rev-parse", f"{secret}:secret.txt").stdout.strip()
    return private, blob


def leaking_branch(s, blob):
    """feat/leak: a commit of the export whose tree names the private blob,
    which the export does not hold."""
    tree = run_as_user(s.users.human, ["git", "-C", s.project, "mktree", "--missing"],
                       input=f"100644 blob {blob}\tleak.txt\n").stdout.strip()
    leak = git(s.users.human, s.project, "commit-tree", tree, "-p", s.feature,
               "-m", "leak").stdout.strip()
    git(s.users.human, s.project, "update-ref", "refs/heads/feat/leak", leak)
    return leak


def remote_has(bare, blob):
    return harness.run(["git", "-c", "safe.directory=*", "--git-dir", os.fspath(bare),
                        "cat-file", "-e", blob], check=False).returncode == 0


def test_a_nested_alternate_naming_a_private_repository_is_refused(scene):
    s = scene
    private, blob = private_repository(s)
    leaking_branch(s, blob)
    alternates = s.project / ".git" / "objects" / "info" / "alternates"
    alternates.parent.mkdir(exist_ok=True)
    alternates.write_text(f"{private}/.git/objects\n")
    os.chown(alternates, s.users.human.uid, s.users.human.gid)
    assert_refused(s, ask(s, branch="feat/leak"),
                   "refusing a repository with git alternates; they can read objects outside "
                   "the export")
    assert not remote_has(s.bare, blob)
    assert len(audit_lines(s)) == 1


# The agent's loop: as opencode-agent, through its side of the export, it
# rewrites .git/config (honest and hostile text in turn), the branch's ref and
# the alternates file for as long as the file named by argv[1] exists.
RACER = r"""
import os, sys
flag, git_dir, honest, evil, ref_a, ref_b, alternate = sys.argv[1:8]
config = os.path.join(git_dir, "config")
ref = os.path.join(git_dir, "refs", "heads", "feat", "x")
alternates = os.path.join(git_dir, "objects", "info", "alternates")
os.makedirs(os.path.dirname(alternates), exist_ok=True)
texts = [honest, evil]
i = 0
while os.path.exists(flag):
    i += 1
    for path, value in ((config, texts[i % 2]), (ref, (ref_a, ref_b)[i % 2] + "\n")):
        tmp = path + ".racer"
        with open(tmp, "w") as out:
            out.write(value)
        os.rename(tmp, path)
    if i % 2:
        with open(alternates, "w") as out:
            out.write(alternate + "\n")
    else:
        try:
            os.unlink(alternates)
        except FileNotFoundError:
            pass
print(i)
"""


def test_the_agent_rewriting_config_refs_and_alternates_during_open_pr(scene, evil):
    s = scene
    evil_url, evil_bare = evil
    script, marker = plant_script(s)
    private, blob = private_repository(s)
    leak = leaking_branch(s, blob)
    git_dir = s.project / ".git"
    honest = (git_dir / "config").read_text()
    hostile = (honest + f'[remote "{s.remote}"]\n\tpushurl = {evil_url}\n'
               f'\tvcs = x\n[alias]\n\tremote-x = !{script}\n'
               f"[core]\n\tgitProxy = {script}\n\thooksPath = {s.project}\n"
               f"\tsshCommand = {script}\n")
    flag = s.project / ".racing"
    flag.write_text("")
    agent_git_dir = s.agent_path / ".git"
    racer = subprocess.Popen(
        [sys.executable, "-c", RACER, s.agent_path / ".racing", agent_git_dir, honest, hostile, s.feature, leak,
         f"{private}/.git/objects"],
        user=s.users.agent.uid, group=s.users.agent.gid, cwd="/",
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        answers = [ask(s) for _ in range(6)]
    finally:
        flag.unlink()
        out, err = racer.communicate(timeout=30)
    assert racer.returncode == 0 and int(out) > 0, err
    for response in answers:
        assert "result" in response, response
    pushed = bare_refs(s.bare).get("refs/heads/feat/x")
    assert pushed in (None, s.feature, leak)
    assert not remote_has(s.bare, blob), "an object of the private repository was pushed"
    assert bare_refs(evil_bare) == {}, "pushed to another repository"
    assert not marker.exists(), "a program of the agent's ran as the human"
    assert len(audit_lines(s)) == len(answers)
