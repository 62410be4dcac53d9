#!/bin/bash
# quarro's demo. Run as root on Debian 12 from a clone of the repository:
# installs what building and the demo need (scripts/prepare-machine.sh --demo:
# packages, no test accounts), builds the programs
# (Release), installs them under a prefix and shows the agent's whole road on a
# throw-away local world (scripts/demo/run_demo.py): the agent account when it
# is absent, a demo human with temporary sudo rights, a private mount namespace
# with its own agent home, a loopback "github.com", the real OpenCode agent
# server with a scripted model, and one scripted prompt in place of the human's
# chat. Everything the demo run makes is
# removed at its end, also when it is interrupted; the install stays.
# Idempotent.
#   QUARRO_BUILD_ROOT  where the build directory goes (default <source>/build)
#   QUARRO_JOBS        parallel build jobs (default: the number of CPUs)
#   QUARRO_PREFIX      install prefix (default /usr/local)
#
# quarro looks for quarro-bridge and quarro-vm at /usr/bin unless QUARRO_BRIDGE
# and QUARRO_VM say otherwise; the install links them there from the prefix
# when nothing else is in the way.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUARRO_BUILD_ROOT:-$source_dir/build}/release
jobs=${QUARRO_JOBS:-$(nproc)}
prefix=${QUARRO_PREFIX:-/usr/local}

say() { echo "== demo.sh: $*"; }
die() { echo "demo.sh: error: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "run as root (sudo scripts/demo.sh)"
cd "$source_dir"

bash "$source_dir/scripts/prepare-machine.sh" --demo

say "build (Release) in $build_dir"
cmake --preset release -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$jobs"

say "install under $prefix"
cmake --install "$build_dir" --prefix "$prefix"
for program in quarro-bridge quarro-vm; do
  link=/usr/bin/$program
  if [ "$prefix/bin/$program" = "$link" ]; then
    continue
  elif [ -L "$link" ] || [ ! -e "$link" ]; then
    ln -sfn "$prefix/bin/$program" "$link"
    say "$link -> $prefix/bin/$program"
  else
    say "warning: $link is another install; the demo names its own with QUARRO_BRIDGE"
  fi
done
"$prefix/bin/quarro" --version

say "the whole road, on a throw-away local world"
# exec: a signal sent to this script reaches the demo, which then removes its
# world. The demo makes its mounts in a private mount namespace of its own.
exec /usr/bin/python3 -B "$source_dir/scripts/demo/run_demo.py" "$prefix/bin"
