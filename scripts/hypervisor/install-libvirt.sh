#!/bin/bash
# Installs what a real `quarro vm` guest needs on a Debian 12 test machine.
# Run as root. Idempotent: a second run changes nothing.
#
#  - libvirt 11 and QEMU 10 from bookworm-backports. Debian 12's own libvirt
#    (9.0) refuses the passt backend that `quarro vm` guests use for their ssh
#    forward. The backports come through a private apt state (its own sources
#    list and package lists), so the system's sources stay as they are; the
#    packages are checked by apt against the archive's signed indexes.
#  - from the system's own sources: passt, the image builder's tools
#    (debootstrap, extlinux, syslinux-common, e2fsprogs, fdisk) and the
#    programs `quarro vm up` checks for.
#
#  - a newer passt at /usr/local/bin/passt. Debian 12's passt (2023-03)
#    forwards nothing a guest sends on a forwarded port until the host side
#    has sent something, so protocols where the server speaks first (ssh's
#    banner, which ssh-keyscan waits for) stall. Debian 13's passt comes from
#    its packages (checked by apt against the archive's signed indexes),
#    unpacked into a private prefix and started through that prefix's own
#    dynamic loader, so the system's libc is not touched. daemons.sh starts
#    libvirtd with /usr/local/bin first on its PATH.
#
# The daemons are not started here (there is no service manager on these
# machines): see daemons.sh.
set -euo pipefail

say() { echo "install-libvirt: $*"; }
die() { echo "install-libvirt: error: $*" >&2; exit 1; }
source "$(dirname "$0")/../lib/debian-packages.sh"

[ "$(id -u)" = 0 ] || die "run as root"
export DEBIAN_FRONTEND=noninteractive

backports=(libvirt-daemon-system libvirt-clients libvirt-daemon-driver-qemu
           qemu-system-x86 qemu-utils)
system_packages=(passt libxml2-utils cloud-image-utils openssh-client iproute2
                 debootstrap extlinux syslinux-common e2fsprogs fdisk
                 debian-archive-keyring)

# libvirt's major version as a number, or 0 when libvirtd is missing.
libvirt_major() {
  local v
  v=$(libvirtd --version 2>/dev/null | awk '{ print $NF }') || true
  echo "${v%%.*}" | grep -x '[0-9][0-9]*' || echo 0
}

# Runs in a subshell so that its temporary apt state goes with it.
install_backports() (
  local p all=1
  for p in "${backports[@]}"; do package_installed "$p" || all=0; done
  if [ "$all" = 1 ] && [ "$(libvirt_major)" -ge 10 ] && command -v qemu-system-x86_64 >/dev/null; then
    say "libvirt $(libvirtd --version | awk '{ print $NF }') from backports: present"
    return
  fi
  local mirror work
  mirror=$(debian_mirror)
  say "installing ${backports[*]} from bookworm-backports ($mirror)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  chmod 0755 "$work"
  # bookworm itself is listed too, so that dependencies the backports do not
  # carry resolve from the release.
  private_apt_state "$work" bookworm bookworm-updates bookworm-backports
  # seabios holds the VGA BIOS the guests' video device needs; recommends
  # would bring a network stack (dnsmasq, firewall tools) the guests do not use.
  APT_CONFIG=$work/apt.conf apt-get install -y -qq --no-install-recommends \
    -t bookworm-backports "${backports[@]}" seabios ipxe-qemu
  [ "$(libvirt_major)" -ge 10 ] || die "libvirtd is not version 10 or later after the install"
)

passt_prefix=/opt/quarro-passt
passt_wrapper=/usr/local/bin/passt

# Runs in a subshell so that its temporary apt state goes with it.
install_newer_passt() (
  if [ -x "$passt_wrapper" ] && grep -q "^# passt .* installed by quarro" "$passt_wrapper" &&
     "$passt_wrapper" --version >/dev/null 2>&1; then
    say "passt: $passt_wrapper present"
    return
  fi
  say "installing Debian 13's passt at $passt_wrapper"
  # passt looks for its AVX2 build next to itself and falls back to this one.
  install_trixie_program "$passt_prefix" "$passt_wrapper" passt \
    "passt (Debian 13) installed by quarro's scripts/hypervisor/install-libvirt.sh" \
    passt/trixie libc6/trixie
  "$passt_wrapper" --version >/dev/null 2>&1 || die "$passt_wrapper does not run"
)

install_missing_packages "${system_packages[@]}"
install_backports
install_newer_passt
getent passwd libvirt-qemu >/dev/null || die "the account libvirt-qemu is missing after the install"
getent group kvm >/dev/null || die "the group kvm is missing after the install"
say "ready: $(libvirtd --version), $(qemu-system-x86_64 --version | head -n1)"
