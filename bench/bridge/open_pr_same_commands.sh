#!/bin/bash
# The anchor of the open_pr benchmark: the git and gh commands the bridge runs
# for one successful call (a new branch: pushed, pull request created), back to
# back, with the same hardening options and environment, and no checks between
# them beyond what the commands themselves do. Like the bridge, it pushes from
# a bare repository of its own (STATE, made on first use with one remote, the
# origin URL) into which it copies the repository's objects first.
#   open_pr_same_commands.sh REPO BRANCH OWNER/NAME TITLE BODY STATE ORIGIN
set -euo pipefail
repo=$1 branch=$2 slug=$3 title=$4 body=$5 state=$6 origin=$7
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
s() { g --git-dir="$state" "$@"; }
if [[ ! -d $state ]]; then
  git init -q --bare "$state"
  git --git-dir="$state" remote add origin "$origin"
fi
g rev-parse --show-toplevel >/dev/null
g rev-parse --path-format=absolute --git-common-dir >/dev/null
g rev-parse --path-format=absolute --git-dir >/dev/null
config=$(cat "$repo/.git/config")
s config --no-includes --file - --get-all remote.origin.url <<<"$config" >/dev/null
s config --no-includes --file - -z --get-regexp '^url\.' <<<"$config" >/dev/null || true
s check-ref-format --branch "$branch" >/dev/null
commit=$(cat "$repo/.git/refs/heads/$branch")
h auth status --hostname github.com >/dev/null 2>&1
s ls-remote --symref origin HEAD "refs/heads/$branch" >/dev/null
cp -rn "$repo/.git/objects/." "$state/objects/"
s push --no-verify --porcelain --recurse-submodules=no --no-follow-tags --signed=no origin \
  "$commit:refs/heads/$branch" >/dev/null 2>&1
h pr list --repo "$slug" --head "$branch" --state open --limit 1 --json url >/dev/null
printf '%s' "$body" | h pr create --repo "$slug" --head "$branch" --base main "--title=$title" \
  --body-file -
