#!/bin/bash
# Runs every fuzz target of a build for SECONDS each, starting from its seed
# corpus (fuzz/corpus/<target>/, copied so the tree stays clean).
#   fuzz/run-all.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?build directory}; seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
found=0
for target in $(find "$build/fuzz" -type f -executable -name 'fuzz_*' | sort); do
  name=$(basename "$target"); found=1
  mkdir -p "$work/$name"
  [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name/." "$work/$name/"
  echo "== $name ($seconds s)"
  "$target" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$work/" \
    "$work/$name" 2>&1 | tail -n 3
done
[ "$found" = 1 ] || { echo "no fuzz targets under $build/fuzz" >&2; exit 1; }
