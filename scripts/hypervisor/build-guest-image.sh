#!/bin/bash
# Builds a small bootable Debian 12 guest image for the real-guest tests of
# `quarro vm`, offline from Debian packages, and caches it on the machine.
# Run as root. Prints the path of the cached qcow2 image on its last line;
# its SHA-512 is in <image>.sha512 (the digest alone).
#
#   build-guest-image.sh          build unless cached, print the image path
#   build-guest-image.sh --path   print the path the image has (or would have)
#
# The image: an MBR partition table with one ext4 partition labelled root,
# booted by extlinux (syslinux's MBR code) with console=ttyS0; Debian's
# generic kernel (the cloud kernel of Debian 12 has no AHCI driver, and the
# seed is a SATA CD-ROM), systemd, openssh-server and cloud-init with the NoCloud datasource
# (the seed `quarro vm up` attaches), DHCP through ifupdown, and sudo, git,
# curl, rsync, jq so that the guest's package step has nothing to install.
# No host keys: cloud-init makes them at first boot.
#
# The cache lies under QUARRO_TEST_CACHE (default /var/cache/quarro-tests),
# keyed by a hash of this script: a changed builder builds anew and the images
# of earlier builders are removed. The loop device and the mount of the build
# live in a private mount namespace and are detached on every exit path.
set -euo pipefail

cache_root=${QUARRO_TEST_CACHE:-/var/cache/quarro-tests}
self=$(readlink -f "$0")
key=$(sha256sum "$self" | cut -c1-16)
image_dir=$cache_root/guest-image/$key
image=$image_dir/base.qcow2
disk_bytes=$((2 * 1024 * 1024 * 1024))
part_start=2048  # sectors: the partition begins at 1 MiB

say() { echo "build-guest-image: $*" >&2; }
die() { echo "build-guest-image: error: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "run as root"
if [ "${1:-}" = --path ]; then echo "$image"; exit 0; fi
[ $# = 0 ] || die "usage: $0 [--path]"

if [ -s "$image" ] && [ -s "$image.sha512" ]; then
  say "cached: $image"
  echo "$image"
  exit 0
fi

# Everything below runs in a private mount namespace of its own.
if [ "${QUARRO_IMAGE_BUILDER_NS:-}" != "$$-$key" ]; then
  exec env QUARRO_IMAGE_BUILDER_NS="$$-$key" unshare --mount --propagation private -- "$self" "$@"
fi

for program in debootstrap sfdisk losetup mkfs.ext4 extlinux qemu-img; do
  command -v "$program" >/dev/null || die "$program not found — run scripts/hypervisor/install-libvirt.sh"
done
mbr=/usr/lib/syslinux/mbr/mbr.bin
[ -r "$mbr" ] || die "$mbr not found (package syslinux-common)"

mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $0 ~ /debian/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:/) { print $i; exit } }' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

mkdir -p "$cache_root/guest-image"
work=$(mktemp -d "$cache_root/guest-image/.build.XXXXXX")
loop=
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
  for special in proc sys dev/pts dev; do
    mountpoint -q "$work/root/$special" 2>/dev/null && umount -l "$work/root/$special"
  done
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

started=$(date +%s)
packages=linux-image-amd64,systemd-sysv,udev,dbus,openssh-server,cloud-init,cloud-guest-utils
packages=$packages,ifupdown,isc-dhcp-client,netbase,iproute2,sudo,python3-cffi-backend
packages=$packages,git,curl,rsync,jq,ca-certificates,e2fsprogs
say "debootstrap bookworm from $mirror"
debootstrap --variant=minbase --include="$packages" bookworm "$work/root" "$mirror" \
  > "$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; die "debootstrap failed"; }

root=$work/root
kernel=$(cd "$root/boot" && ls vmlinuz-* | sort -V | tail -n 1)
initrd=initrd.img-${kernel#vmlinuz-}
[ -f "$root/boot/$kernel" ] && [ -f "$root/boot/$initrd" ] || die "no kernel and initrd in the image"

cat > "$root/etc/cloud/cloud.cfg.d/90-quarro-tests.cfg" <<'EOF'
# Guest image of quarro's real-guest tests: the seed comes from a cidata
# volume; no cloud metadata service is tried.
datasource_list: [ NoCloud, None ]
locale: C.UTF-8
# The host name in /etc/hosts, so that sudo can resolve it.
manage_etc_hosts: localhost
EOF
# The seed's package step fetches the lists; translations are of no use.
echo 'Acquire::Languages "none";' > "$root/etc/apt/apt.conf.d/90quarro-tests"
echo 'LABEL=root / ext4 defaults,errors=remount-ro 0 1' > "$root/etc/fstab"
echo localhost > "$root/etc/hostname"
printf 'auto lo\niface lo inet loopback\n\nsource /etc/network/interfaces.d/*\n' \
  > "$root/etc/network/interfaces"
rm -f "$root"/etc/ssh/ssh_host_*
# As the seed's ssh_pwauth: false asks, in the drop-in cloud-init keeps it in.
# Set beforehand, cloud-init has nothing to change and does not restart sshd
# half-way through the boot, while `quarro vm up` is already talking to it.
install -m 0600 /dev/null "$root/etc/ssh/sshd_config.d/50-cloud-init.conf"
echo 'PasswordAuthentication no' > "$root/etc/ssh/sshd_config.d/50-cloud-init.conf"
: > "$root/etc/machine-id"
rm -f "$root/var/lib/dbus/machine-id"
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*
install -d "$root/boot/extlinux"
cat > "$root/boot/extlinux/extlinux.conf" <<EOF
DEFAULT debian
PROMPT 0
TIMEOUT 0
SERIAL 0 115200
LABEL debian
  LINUX /boot/$kernel
  INITRD /boot/$initrd
  APPEND root=LABEL=root rw console=ttyS0,115200 net.ifnames=0
EOF

say "disk: partition table, ext4 root, extlinux"
raw=$work/disk.raw
truncate -s "$disk_bytes" "$raw"
echo "$part_start,,83,*" | sfdisk -q "$raw"
part_bytes=$((disk_bytes - part_start * 512))
# extlinux reads the file system itself: keep to features it knows.
truncate -s "$part_bytes" "$work/root.ext4"
mkfs.ext4 -q -F -L root -O ^64bit,^metadata_csum_seed,^orphan_file -d "$root" "$work/root.ext4"
dd if="$work/root.ext4" of="$raw" bs=1M seek=1 conv=notrunc,sparse status=none
rm -f "$work/root.ext4"
loop=$(losetup --find --show --offset $((part_start * 512)) --sizelimit "$part_bytes" "$raw")
mkdir "$work/mnt"
mount "$loop" "$work/mnt"
extlinux --install "$work/mnt/boot/extlinux" >/dev/null 2>&1 || die "extlinux --install failed"
umount "$work/mnt"
losetup -d "$loop"
loop=
dd if="$mbr" of="$raw" bs=440 count=1 conv=notrunc status=none

say "qcow2"
qemu-img convert -O qcow2 "$raw" "$work/base.qcow2"
sha512sum "$work/base.qcow2" | cut -d' ' -f1 > "$work/base.qcow2.sha512"
chmod 0644 "$work/base.qcow2" "$work/base.qcow2.sha512"
mkdir "$work/out"
mv "$work/base.qcow2" "$work/base.qcow2.sha512" "$work/out/"
rm -rf "$image_dir"
mv "$work/out" "$image_dir"
chmod 0755 "$image_dir"
# Images of earlier builders are of no further use.
for old in "$cache_root"/guest-image/*; do
  [ "$old" = "$image_dir" ] || rm -rf "$old"
done
say "built $image in $(( $(date +%s) - started )) s ($(stat -c %s "$image") bytes)"
echo "$image"
