#!/bin/bash
# The anchor of the open_pr benchmark: the git and gh commands the bridge runs
# for one successful call (a new branch: pushed, pull request created), back to
# back, with the same hardening options and environment, and no checks between
# them beyond what the commands themselves do.
#   open_pr_same_commands.sh REPO BRANCH OWNER/NAME TITLE BODY
set -euo pipefail
repo=$1 branch=$2 slug=$3 title=$4 body=$5
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_COMMON_DIR GIT_OBJECT_DIRECTORY \
  GIT_ALTERNATE_OBJECT_DIRECTORIES GIT_QUARANTINE_PATH GIT_SSH GIT_SSH_COMMAND GIT_CONFIG \
  GIT_CONFIG_COUNT GIT_CONFIG_PARAMETERS
g() {
  GIT_TERMINAL_PROMPT=0 GIT_ASKPASS=/bin/true SSH_ASKPASS=/bin/true SSH_ASKPASS_REQUIRE=never \
  git --no-pager -c core.hooksPath=/dev/null -c core.fsmonitor=false -c core.sshCommand=ssh \
    -c core.pager=cat -c core.editor=false -c core.askPass=/bin/true -c credential.helper= \
    -c protocol.ext.allow=never -c protocol.file.allow=never -C "$repo" "$@"
}
h() {
  GH_HOST=github.com GH_PROMPT_DISABLED=1 GH_NO_UPDATE_NOTIFIER=1 GH_PAGER=cat NO_COLOR=1 \
  CLICOLOR=0 GIT_TERMINAL_PROMPT=0 gh "$@"
}
g rev-parse --show-toplevel >/dev/null
g rev-parse --path-format=absolute --git-common-dir >/dev/null
g rev-parse --path-format=absolute --git-dir >/dev/null
g symbolic-ref --quiet --short refs/remotes/origin/HEAD >/dev/null || true
g rev-parse --verify --quiet refs/remotes/origin/main >/dev/null || true
g rev-parse --verify --quiet refs/remotes/origin/master >/dev/null || true
g check-ref-format --branch "$branch" >/dev/null
g config --get-all remote.origin.url >/dev/null
g config --global -z --get-regexp '^url\.' >/dev/null || true
g config --system -z --get-regexp '^url\.' >/dev/null || true
g config -z --get-regexp '^url\.' >/dev/null || true
url=$(g remote get-url origin)
h auth status --hostname github.com >/dev/null 2>&1
g rev-parse --verify "refs/heads/$branch^{commit}" >/dev/null
g ls-remote --heads "$url" "refs/heads/$branch" >/dev/null
g push --no-verify --porcelain --recurse-submodules=no --no-follow-tags --signed=no "$url" \
  "$branch:refs/heads/$branch" >/dev/null 2>&1
h pr list --repo "$slug" --head "$branch" --state open --limit 1 --json url >/dev/null
printf '%s' "$body" | h pr create --repo "$slug" --head "$branch" --base main "--title=$title" \
  --body-file -
