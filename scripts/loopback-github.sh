#!/bin/bash
# A private sshd on 127.0.0.1 that plays github.com for git over SSH, for tests.
# The client user's ~/.ssh/config sends `github.com` there with a pinned host key,
# so remotes stay git@github.com:<owner>/<repo>.git, unchanged. The server side
# is the system user `git` with git-shell; bare repositories live under its home,
# <base>/home/<owner>/<repo>.git. Run as root; needs openssh-server and git
# (scripts/prepare-machine.sh installs them; the packaged sshd is never started).
#
#   loopback-github.sh start              idempotent; prints the sshd pid
#   loopback-github.sh stop               stops only the sshd of its own pid file
#   loopback-github.sh status             exit 0 when running
#   loopback-github.sh forget-client      takes the client's key off the server again
#   loopback-github.sh create-repo OWNER/REPO [BRANCH]   a bare repository (default branch main)
#   loopback-github.sh delete-repo OWNER/REPO
#
# Environment: QUARRO_GITHUB_PORT (2222), QUARRO_GITHUB_CLIENT (quarro-human),
# QUARRO_GITHUB_BASE (/srv/quarro-github). `start` adds the client's key to
# those the server accepts, so clients set up one after another all get in.
set -euo pipefail
port=${QUARRO_GITHUB_PORT:-2222}
client=${QUARRO_GITHUB_CLIENT:-quarro-human}
base=${QUARRO_GITHUB_BASE:-/srv/quarro-github}
config=$base/etc/sshd_config
pid_file=$base/sshd.pid
git_user=git

die() { echo "loopback-github: error: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "run as root"

# The pid of our own sshd, or nothing: the pid file must name a live sshd
# started with our configuration file (sshd rewrites its command line into one
# process title that still holds "-f <config>").
own_sshd_pid() {
  [ -f "$pid_file" ] || return 1
  local pid
  pid=$(cat "$pid_file")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ -r "/proc/$pid/cmdline" ] || return 1
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/sbin/sshd ] || return 1
  tr '\0' ' ' < "/proc/$pid/cmdline" | grep -qF -- "-f $config " || return 1
  echo "$pid"
}

# True while process $1 runs (a zombie waiting for its reaper has stopped).
running() {
  [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

repo_path() {  # OWNER/REPO -> path of the bare repository
  [[ "$1" =~ ^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$ ]] && [[ "$1" != *..* ]] ||
    die "repository must be OWNER/REPO: $1"
  echo "$base/home/${1%.git}.git"
}

# The keys file of the `git` account, one key per line.
keys_file() { echo "$base/etc/authorized_keys/$git_user"; }

add_client_key() {  # key line
  local keys
  keys=$(keys_file)
  [ -f "$keys" ] && grep -qxF -- "$1" "$keys" && return
  printf '%s\n' "$1" >> "$keys"
  chmod 0644 "$keys"
}

forget_client() {
  local keys home key
  keys=$(keys_file)
  home=$(getent passwd "$client" | cut -d: -f6) || return 0
  [ -f "$keys" ] && [ -f "$home/.ssh/id_ed25519.pub" ] || return 0
  key=$(cat "$home/.ssh/id_ed25519.pub")
  grep -vxF -- "$key" "$keys" > "$keys.new" || true
  chmod 0644 "$keys.new"
  mv -f "$keys.new" "$keys"
}

start() {
  getent passwd "$client" >/dev/null || die "no user $client (run scripts/prepare-machine.sh)"
  if ! getent passwd "$git_user" >/dev/null; then
    useradd --system --user-group --create-home --home-dir "$base/home" \
      --shell /usr/bin/git-shell "$git_user"
  fi
  # sshd refuses a '!'-locked account when PAM is off; '*' only forbids passwords.
  [ "$(getent shadow "$git_user" | cut -d: -f2)" = '*' ] || usermod -p '*' "$git_user"
  install -d -m 0755 -o root -g root "$base" "$base/etc" "$base/etc/authorized_keys"
  install -d -m 0755 -o "$git_user" -g "$git_user" "$base/home"
  [ -f "$base/etc/host_ed25519" ] ||
    ssh-keygen -q -t ed25519 -N '' -C loopback-github -f "$base/etc/host_ed25519"
  cat > "$config.new" <<EOC
ListenAddress 127.0.0.1
Port $port
HostKey $base/etc/host_ed25519
PidFile $pid_file
AuthorizedKeysFile $base/etc/authorized_keys/%u
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowUsers $git_user
PermitRootLogin no
DisableForwarding yes
PermitTTY no
StrictModes no
EOC
  mv -f "$config.new" "$config"

  local home
  home=$(getent passwd "$client" | cut -d: -f6)
  sudo -u "$client" install -d -m 0700 "$home/.ssh"
  [ -f "$home/.ssh/id_ed25519" ] ||
    sudo -u "$client" ssh-keygen -q -t ed25519 -N '' -C "$client@loopback" -f "$home/.ssh/id_ed25519"
  add_client_key "$(cat "$home/.ssh/id_ed25519.pub")"
  sudo -u "$client" tee "$home/.ssh/config" >/dev/null <<EOC
Host github.com
  HostName 127.0.0.1
  Port $port
  User git
  IdentityFile ~/.ssh/id_ed25519
  IdentitiesOnly yes
  HostKeyAlias github.com
  StrictHostKeyChecking yes
  BatchMode yes
EOC
  echo "github.com $(cut -d' ' -f1,2 "$base/etc/host_ed25519.pub")" |
    sudo -u "$client" tee "$home/.ssh/known_hosts" >/dev/null

  local pid
  if pid=$(own_sshd_pid); then
    echo "loopback-github: sshd pid $pid on 127.0.0.1:$port (already running)"
    return
  fi
  rm -f "$pid_file"
  install -d -m 0755 /run/sshd
  /usr/sbin/sshd -t -f "$config"
  /usr/sbin/sshd -f "$config" -E "$base/sshd.log"
  for _ in $(seq 100); do
    if pid=$(own_sshd_pid) && ss -Hltn "sport = :$port" | grep -q LISTEN; then
      echo "loopback-github: sshd pid $pid on 127.0.0.1:$port"
      return
    fi
    sleep 0.05
  done
  die "sshd did not start (see $base/sshd.log)"
}

stop() {
  local pid
  if pid=$(own_sshd_pid); then
    kill "$pid"
    for _ in $(seq 100); do
      running "$pid" || break
      sleep 0.05
    done
    ! running "$pid" || die "sshd $pid did not stop"
    echo "loopback-github: stopped sshd $pid"
  fi
  rm -f "$pid_file"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  forget-client) forget_client ;;
  status) pid=$(own_sshd_pid) || exit 1; echo "loopback-github: sshd pid $pid on 127.0.0.1:$port" ;;
  create-repo)
    path=$(repo_path "${2:?OWNER/REPO}")
    getent passwd "$git_user" >/dev/null || die "start the server first"
    if [ ! -d "$path" ]; then
      sudo -u "$git_user" install -d -m 0755 "$(dirname "$path")"
      sudo -u "$git_user" git init -q --bare -b "${3:-main}" "$path"
    fi
    echo "$path" ;;
  delete-repo)
    path=$(repo_path "${2:?OWNER/REPO}")
    rm -rf "$path"
    rmdir "$(dirname "$path")" 2>/dev/null || true ;;
  *) echo "usage: $0 start|stop|status|forget-client|create-repo OWNER/REPO [BRANCH]|delete-repo OWNER/REPO" >&2; exit 2 ;;
esac
