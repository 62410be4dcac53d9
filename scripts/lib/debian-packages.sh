# shellcheck shell=bash
# Sourced by the machine set-up scripts (bash): the packages they need from
# the system's own sources, and packages from other Debian suites without
# touching the system's own sources, lists or packages.
# Needs say and die from the sourcing script.

# Whether the package PACKAGE is installed.
package_installed() {  # PACKAGE
  dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed
}

# Installs those of the packages that are missing, from the system's sources.
install_missing_packages() {  # PACKAGE...
  local missing=() p
  for p in "$@"; do package_installed "$p" || missing+=("$p"); done
  if [ ${#missing[@]} -eq 0 ]; then
    say "packages: all present"
    return
  fi
  say "installing packages: ${missing[*]}"
  # A source other than the Debian archive may be unreachable; what the
  # install needs is checked by the install itself.
  apt-get update -qq || say "apt-get update reported errors; trying the install anyway"
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The machine's Debian mirror.
debian_mirror() {
  local mirror
  mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $0 ~ /debian/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:/) { print $i; exit } }' /etc/apt/sources.list 2>/dev/null || true)
  echo "${mirror:-http://deb.debian.org/debian}"
}

# A private apt state in DIR listing the given suites (main) of the machine's
# mirror, with fresh package lists; use it with APT_CONFIG=DIR/apt.conf. The
# installed-package database stays the system's, so apt resolves against
# what is installed.
private_apt_state() {  # DIR SUITE...
  local work=$1 mirror suite
  shift
  mirror=$(debian_mirror)
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
  : > "$work/sources.list"
  for suite in "$@"; do
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
      >> "$work/sources.list"
  done
  cat > "$work/apt.conf" <<EOC
Dir::Etc::SourceList "$work/sources.list";
Dir::Etc::SourceParts "/dev/null";
Dir::State::Lists "$work/lists";
Dir::State::Status "/var/lib/dpkg/status";
Dir::Cache "$work/cache";
EOC
  APT_CONFIG=$work/apt.conf apt-get update -qq
}

# Installs PROGRAM from Debian 13 (trixie) into PREFIX, the packages PACKAGE...
# (suite-qualified, e.g. passt/trixie, with the libraries it needs beyond
# bookworm's, libc6 among them) unpacked there, and writes WRAPPER: a script
# that starts the program through the unpacked loader and libraries, so the
# system's libc stays as it is. LABEL goes into the wrapper's first comment.
# Runs in a subshell so that its temporary apt state goes with it.
install_trixie_program() (  # PREFIX WRAPPER PROGRAM LABEL PACKAGE...
  local prefix=$1 wrapper=$2 program=$3 label=$4 work staged lib deb
  shift 4
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  chmod 0755 "$work"
  private_apt_state "$work" trixie
  mkdir -p "$work/debs"
  chown _apt "$work/debs" 2>/dev/null || true
  (cd "$work/debs" && APT_CONFIG=$work/apt.conf apt-get download -qq "$@")
  staged=$prefix.new
  rm -rf "$staged"
  mkdir -p "$staged"
  for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$staged"; done
  rm -rf "$prefix"
  mv "$staged" "$prefix"
  chmod 0755 "$prefix"
  lib=$prefix/usr/lib/x86_64-linux-gnu
  [ -x "$lib/ld-linux-x86-64.so.2" ] && [ -x "$prefix/usr/bin/$program" ] ||
    die "the unpacked $program lacks its loader or program"
  cat > "$wrapper.new" <<EOW
#!/bin/sh
# $label
exec $lib/ld-linux-x86-64.so.2 --library-path $lib --argv0 $program $prefix/usr/bin/$program "\$@"
EOW
  chmod 0755 "$wrapper.new"
  mv -f "$wrapper.new" "$wrapper"
)
