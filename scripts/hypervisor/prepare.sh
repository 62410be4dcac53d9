#!/bin/bash
# Prepares this machine for the real-guest test of `quarro vm`
# (tests/system/test_vm_real_guest.py): libvirt and QEMU from
# bookworm-backports with passt (install-libvirt.sh), then the cached guest
# image (build-guest-image.sh). Run as root. Idempotent; a second run only
# checks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
started=$(date +%s)
bash "$here/install-libvirt.sh"
bash "$here/build-guest-image.sh" >/dev/null
echo "hypervisor: ready in $(( $(date +%s) - started )) s"
