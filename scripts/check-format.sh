#!/bin/bash
# Fails when a C++ file of the tree differs from what .clang-format makes of
# it, and names the files. Run from anywhere; needs clang-format 14.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format) ||
  { echo "check-format: clang-format not found" >&2; exit 1; }
mapfile -d '' files < <(git ls-files -z '*.cpp' '*.hpp')
if ! "$format" --dry-run --Werror "${files[@]}" 2>/dev/null; then
  "$format" --dry-run "${files[@]}" 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning.*/\1/p' | sort -u |
    sed 's/^/check-format: not formatted: /' >&2
  echo "check-format: run: git ls-files '*.cpp' '*.hpp' | xargs $format -i" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
