#!/bin/bash
# Builds a minimal Debian 12 root (debootstrap --variant=minbase from the
# machine's own mirror) for tests that install or boot quarro in a system of
# its own, and caches it on the machine. Run as root. Prints the path of the
# cached root on its last line. Callers never change the cached root: they
# copy it (cp -a) and work on the copy.
#
#   debian-root.sh [--include PKG,PKG...]   build unless cached, print the path
#
# The cache lies under QUARRO_TEST_CACHE (default /var/cache/quarro-tests)/
# debian-root/<key>, keyed by a hash of this script and the package list:
# each list has a root of its own, and roots of earlier versions of this
# script are removed. The root has apt with the machine's mirror (bookworm
# main) as its source and no package lists; an `apt-get update` inside
# fetches them.
set -euo pipefail

say() { echo "debian-root: $*" >&2; }
die() { echo "debian-root: error: $*" >&2; exit 1; }

include=
case "${1:-}" in
  --include) [ $# = 2 ] || die "usage: $0 [--include PKG,PKG...]"; include=$2 ;;
  "") ;;
  *) die "usage: $0 [--include PKG,PKG...]" ;;
esac
[[ "$include" =~ ^[a-z0-9.+,-]*$ ]] || die "package names only: $include"
[ "$(id -u)" = 0 ] || die "run as root"

source_dir=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/debian-packages.sh
source "$source_dir/scripts/lib/debian-packages.sh"

cache_root=${QUARRO_TEST_CACHE:-/var/cache/quarro-tests}
script_key=$(sha256sum "$(readlink -f "$0")" | cut -c1-12)
list_key=$(printf '%s' "$include" | sha256sum | cut -c1-8)
root_dir=$cache_root/debian-root/$script_key-$list_key
root=$root_dir/root

if [ -f "$root_dir/complete" ]; then
  say "cached: $root"
  echo "$root"
  exit 0
fi

command -v debootstrap >/dev/null || install_missing_packages debootstrap
mirror=$(debian_mirror)
mkdir -p "$cache_root/debian-root"
chmod 0755 "$cache_root" "$cache_root/debian-root"
work=$(mktemp -d "$cache_root/debian-root/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

started=$(date +%s)
say "debootstrap bookworm from $mirror${include:+ with $include}"
debootstrap --variant=minbase ${include:+--include="$include"} bookworm "$work/root" "$mirror" \
  > "$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; die "debootstrap failed"; }
echo "deb $mirror bookworm main" > "$work/root/etc/apt/sources.list"
echo 'Acquire::Languages "none";' > "$work/root/etc/apt/apt.conf.d/90quarro-tests"
: > "$work/root/etc/machine-id"
rm -rf "$work/root"/var/cache/apt/archives/*.deb "$work/root"/var/lib/apt/lists/*
touch "$work/complete"
chmod 0755 "$work"
rm -rf "$root_dir"
mv "$work" "$root_dir"
# Roots of earlier versions of this script are of no further use.
for old in "$cache_root"/debian-root/*; do
  case "$old" in "$cache_root/debian-root/$script_key"-*) ;; *) rm -rf "$old" ;; esac
done
say "built $root in $(( $(date +%s) - started )) s"
echo "$root"
