#!/bin/bash
# Prepares a Debian 12 machine for building and testing quarro. Run as root.
# Idempotent: a second run changes nothing.
#
#   prepare-machine.sh          everything below (scripts/test.sh)
#   prepare-machine.sh --demo   only what building and the demo need (scripts/demo.sh):
#                               the packages and the pinned OpenCode; no test
#                               accounts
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
#    `quarro-other`, their homes made 0700 as Debian 12 makes them.
# Idmapped mounts need no mount program: quarro makes them with the kernel's
# mount API, and so do the tests (tests/tools/idmapped-bind). A util-linux mount
# an earlier version of this script installed at /usr/local/sbin/mount is left
# where it is; nothing uses it.
set -euo pipefail

agent_user=opencode-agent
agent_home=/var/lib/opencode-agent
agent_run=/run/opencode-agent
human_user=quarro-human
other_user=quarro-other
sudoers_file=/etc/sudoers.d/quarro-human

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

install_missing_packages "${packages[@]}"
install_node
install_opencode
if [ "$mode" = demo ]; then
  say "machine ready for the demo"
  exit 0
fi
ensure_users
say "machine ready (users: $human_user $(id -u "$human_user"), $agent_user $(id -u "$agent_user"), $other_user $(id -u "$other_user"))"
