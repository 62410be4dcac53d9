#!/bin/bash
# Prepares a Debian 12 machine for building and testing quarro. Run as root.
# Idempotent: a second run changes nothing.
#
#   prepare-machine.sh          everything below (scripts/test.sh)
#   prepare-machine.sh --demo   only what building and the demo need (scripts/demo.sh):
#                               the packages, the pinned OpenCode and the
#                               idmap-capable mount; no test accounts; the mount
#                               is checked as root
#
#  - the Debian packages the build, the tests, the Debian package (scripts/package.sh)
#    and the programs' real parts need
#    (and node with npm, unless already there, for the MCP SDK client test and
#    to install OpenCode);
#  - the OpenCode CLI and agent server, npm package opencode-ai at the version
#    pinned by packaging/opencode/package-lock.json, installed with npm into
#    /usr/local/lib/quarro-opencode (world-readable, so the humans and
#    opencode-agent run the same program) and linked as /usr/local/bin/opencode;
#  - the agent's system user `opencode-agent` (home /var/lib/opencode-agent) and
#    its run directory /run/opencode-agent;
#  - the test human `quarro-human` (NOPASSWD sudo, member of the agent's group,
#    as every human who uses quarro is) and a second normal user
#    `quarro-other`, their homes made 0700 as Debian 12 makes them;
#  - a util-linux `mount` that honours X-mount.idmap= (2.39 or later) at
#    /usr/local/sbin/mount when the system's own is older. Debian 12 ships 2.38,
#    whose mount accepts X-mount.idmap= and silently makes a plain bind mount.
#    The newer mount comes from Debian 13's packages (checked by apt against the
#    archive's signed indexes), unpacked into a private prefix and started
#    through that prefix's own dynamic loader, so the system's libc is not
#    touched. sudo's secure_path lists /usr/local/sbin first, so
#    `sudo mount ...` finds it.
# At the end it checks that `sudo mount -o bind,...,X-mount.idmap=...` run by the
# test human really yields an idmapped mount, in a throw-away mount namespace.
set -euo pipefail

agent_user=opencode-agent
agent_home=/var/lib/opencode-agent
agent_run=/run/opencode-agent
human_user=quarro-human
other_user=quarro-other
sudoers_file=/etc/sudoers.d/quarro-human
mount_prefix=/opt/quarro-util-linux
mount_wrapper=/usr/local/sbin/mount

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev clang-format
  nlohmann-json3-dev libcli11-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libmount-dev python3-pytest
  sudo openssh-server openssh-client git gh curl iproute2 util-linux procps psmisc strace
  systemd-container
  libxml2-utils libvirt-clients qemu-utils cloud-image-utils
  dpkg-dev debhelper lintian man-db groff-base bash-completion
  debian-archive-keyring
)

say() { echo "prepare-machine: $*"; }
die() { echo "prepare-machine: error: $*" >&2; exit 1; }
source "$(dirname "$0")/lib/debian-packages.sh"

mode=tests
case "${1:-}" in
  "") ;;
  --demo) mode=demo ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

[ "$(id -u)" = 0 ] || die "run as root"
[ -r /etc/debian_version ] || die "this script prepares Debian 12 machines"
export DEBIAN_FRONTEND=noninteractive

# node and npm run the MCP SDK client of the system tests. Debian's packages
# only when neither command exists, so that a node installed otherwise (which
# brings its own npm) is left alone.
install_node() {
  if command -v node >/dev/null && command -v npm >/dev/null; then
    say "node and npm: present"
    return
  fi
  say "installing nodejs and npm"
  apt-get update -qq || say "apt-get update reported errors; trying the install anyway"
  apt-get install -y -qq --no-install-recommends nodejs npm
}

opencode_prefix=/usr/local/lib/quarro-opencode
opencode_link=/usr/local/bin/opencode
opencode_pins=$(cd "$(dirname "$0")/../packaging/opencode" && pwd)

# The pinned OpenCode from npm. Reinstalled only when the lock file differs
# from the one installed. The program comes inside the registry package of the
# platform (opencode-linux-x64, or its -baseline build for processors without
# AVX2), checked against the lock's digests; no package's install script runs
# as root: the link points at the platform's program itself.
install_opencode() {
  local version program
  version=$(node -e 'console.log(require(process.argv[1]).packages["node_modules/opencode-ai"].version)' \
    "$opencode_pins/package-lock.json")
  if cmp -s "$opencode_pins/package-lock.json" "$opencode_prefix/package-lock.json" &&
     [ -x "$(readlink "$opencode_link" 2>/dev/null)" ] &&
     [ "$("$opencode_link" --version </dev/null 2>/dev/null)" = "$version" ]; then
    say "opencode $version: present at $opencode_prefix"
    return
  fi
  say "installing opencode-ai $version from npm into $opencode_prefix"
  install -d -m 0755 "$opencode_prefix"
  install -m 0644 "$opencode_pins/package.json" "$opencode_pins/package-lock.json" "$opencode_prefix/"
  # npm install, not npm ci: the lock lists only the platform packages npm
  # resolved here, and npm ci refuses it for the others opencode-ai names.
  (cd "$opencode_prefix" &&
   npm install --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error)
  chmod -R a+rX "$opencode_prefix"
  for program in "$opencode_prefix"/node_modules/opencode-linux-x64{,-baseline}/bin/opencode; do
    if [ "$("$program" --version </dev/null 2>/dev/null)" = "$version" ]; then
      ln -sfn "$program" "$opencode_link"
      return
    fi
  done
  die "none of the opencode programs in $opencode_prefix reports $version"
}

ensure_user() {  # name home system|normal shell
  local name=$1 home=$2 kind=$3 shell=$4
  if getent passwd "$name" >/dev/null; then
    [ "$(getent passwd "$name" | cut -d: -f6)" = "$home" ] ||
      die "user $name exists with a home other than $home"
    return
  fi
  say "creating user $name"
  if [ "$kind" = system ]; then
    useradd --system --user-group --home-dir "$home" --create-home --shell "$shell" "$name"
  else
    # 0700, as a fresh Debian 12 home, whatever this machine's login.defs says.
    useradd --user-group --home-dir "$home" --create-home --shell "$shell" "$name"
    chmod 0700 "$home"
  fi
}

ensure_users() {
  ensure_user "$agent_user" "$agent_home" system /usr/sbin/nologin
  ensure_user "$human_user" "/home/$human_user" normal /bin/bash
  ensure_user "$other_user" "/home/$other_user" normal /bin/bash
  # The human reaches the sidecar and the coding root (0750) through the
  # agent's group.
  if ! id -nG "$human_user" | tr ' ' '\n' | grep -qxF "$agent_user"; then
    say "adding $human_user to the group $agent_user"
    usermod -aG "$agent_user" "$human_user"
  fi
  [ -d "$agent_home" ] || install -d -m 0755 -o "$agent_user" -g "$agent_user" "$agent_home"
  # The agent server's run directory (its service creates it on a real
  # machine); tests mount their own tmpfs on it.
  [ -d "$agent_run" ] || install -d -m 0755 -o "$agent_user" -g "$agent_user" "$agent_run"

  local wanted tmp
  wanted="# The test human of quarro's system tests (scripts/prepare-machine.sh).
$human_user ALL=(ALL:ALL) NOPASSWD: ALL"
  if [ ! -f "$sudoers_file" ] || [ "$(cat "$sudoers_file")" != "$wanted" ] ||
     [ "$(stat -c '%a %u %g' "$sudoers_file")" != "440 0 0" ]; then
    say "writing $sudoers_file"
    tmp=$(mktemp /etc/sudoers.d/.quarro-human.XXXXXX)
    printf '%s\n' "$wanted" > "$tmp"
    chmod 0440 "$tmp"
    if ! visudo -cqf "$tmp"; then rm -f "$tmp"; die "sudoers rule rejected by visudo"; fi
    mv -f "$tmp" "$sudoers_file"
  fi
  visudo -cq || die "visudo -cq reports an invalid sudoers configuration"
}

# True when the mount program $1 is util-linux 2.39 or later.
mount_knows_idmap() {
  local version
  version=$("$1" -V 2>/dev/null | sed -n 's/.*util-linux \([0-9][0-9]*\)\.\([0-9][0-9]*\).*/\1 \2/p' | head -n1)
  [ -n "$version" ] || return 1
  set -- $version
  [ "$1" -gt 2 ] || { [ "$1" -eq 2 ] && [ "$2" -ge 39 ]; }
}

install_idmap_mount() {
  if mount_knows_idmap /usr/bin/mount; then
    say "mount: the system's own honours X-mount.idmap"
    return
  fi
  if [ -x "$mount_wrapper" ] && mount_knows_idmap "$mount_wrapper"; then
    say "mount: $mount_wrapper already honours X-mount.idmap"
    return
  fi
  say "installing a util-linux mount with X-mount.idmap at $mount_wrapper"
  install_trixie_program "$mount_prefix" "$mount_wrapper" mount \
    "util-linux mount (Debian 13), installed by quarro's scripts/prepare-machine.sh" \
    mount/trixie libmount1/trixie libblkid1/trixie libsmartcols1/trixie \
    libselinux1/trixie libpcre2-8-0/trixie libc6/trixie
  mount_knows_idmap "$mount_wrapper" || die "$mount_wrapper does not report util-linux 2.39 or later"
}

# Mounts a directory of `user`'s as that user would (through sudo) in a
# private mount namespace that ends with the check, and looks at the result:
# the file must appear owned by `to_uid`:`to_gid`.
verify_idmap_mount() {  # user to_uid to_gid
  local user=$1 auid=$2 agid=$3 work huid hgid out
  huid=$(id -u "$user"); hgid=$(id -g "$user")
  work=$(mktemp -d /tmp/quarro-idmap-check.XXXXXX)
  chmod 0755 "$work"
  install -d -m 0755 -o "$user" -g "$user" "$work/src"
  install -d -m 0755 "$work/dst"
  install -m 0644 -o "$user" -g "$user" /dev/null "$work/src/file"
  out=$(unshare --mount --propagation private -- /bin/sh -c '
    sudo -n -u "$1" sudo -n mount -o "bind,nosuid,nodev,X-mount.idmap=u:$2:$3:1 g:$4:$5:1" "$6/src" "$6/dst" || exit 1
    awk -v d="$6/dst" '"'"'$5 == d { print $6 }'"'"' /proc/self/mountinfo
    stat -c "%u:%g" "$6/dst/file"' \
    check "$user" "$huid" "$auid" "$hgid" "$agid" "$work" 2>&1) || {
      rm -rf "$work"; die "sudo mount as $user failed: $out"; }
  rm -rf "$work"
  case "$out" in
    *idmapped*"$auid:$agid") say "mount: sudo mount -o ...,X-mount.idmap=... as $user yields an idmapped mount" ;;
    *) die "sudo mount -o ...,X-mount.idmap=... did not make an idmapped mount: $out" ;;
  esac
}

install_missing_packages "${packages[@]}"
install_node
install_opencode
if [ "$mode" = demo ]; then
  install_idmap_mount
  # root's files shown as nobody's (65534)
  verify_idmap_mount root 65534 65534
  say "machine ready for the demo"
  exit 0
fi
ensure_users
install_idmap_mount
verify_idmap_mount "$human_user" "$(id -u "$agent_user")" "$(id -g "$agent_user")"
say "machine ready (users: $human_user $(id -u "$human_user"), $agent_user $(id -u "$agent_user"), $other_user $(id -u "$other_user"))"
