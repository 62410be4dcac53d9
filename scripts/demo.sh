#!/bin/bash
# Builds quarro (Release), installs it under /usr and runs it. Run as root on
# Debian 12; idempotent. The programs look for each other at /usr/bin
# (quarro-bridge, quarro-vm), hence the prefix.
#   QUARRO_BUILD_ROOT  where the build directory goes (default <source>/build)
#   QUARRO_JOBS        parallel build jobs (default: the number of CPUs)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUARRO_BUILD_ROOT:-$source_dir/build}/release
jobs=${QUARRO_JOBS:-$(nproc)}

say() { echo "== demo.sh: $*"; }
[ "$(id -u)" = 0 ] || { echo "demo.sh: run as root (sudo scripts/demo.sh)" >&2; exit 1; }
cd "$source_dir"

bash "$source_dir/scripts/prepare-machine.sh"
say "build (Release) in $build_dir"
cmake --preset release -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$jobs"
say "install under /usr"
cmake --install "$build_dir" --prefix /usr
say "quarro --version"
/usr/bin/quarro --version
