#!/bin/bash
# Builds the Debian package opencode-quarro (a Release build, tests off) with
# dpkg-buildpackage and debhelper from debian/, and puts the .deb into the
# output directory. Needs the build dependencies of debian/control and
# debhelper (scripts/prepare-machine.sh installs them); runs as any user.
#
#   package.sh <output directory>
#
# Environment:
#   QUARRO_MAINTAINER   the package's Maintainer field, "Name <address>";
#                       otherwise "$DEBFULLNAME <$DEBEMAIL>" when DEBEMAIL is
#                       set; otherwise the one debian/control names
#   QUARRO_BUILD_ROOT   where the build goes (default <source>/build), into
#                       package/ below it
#   QUARRO_JOBS         parallel build jobs (default: the number of CPUs)
# ccache is used when it is installed.
set -euo pipefail

say() { echo "package.sh: $*" >&2; }
die() { echo "package.sh: error: $*" >&2; exit 1; }

[ $# = 1 ] || { echo "usage: $0 <output directory>" >&2; exit 2; }
out=$1
source_dir=$(cd "$(dirname "$0")/.." && pwd)
stage=${QUARRO_BUILD_ROOT:-$source_dir/build}/package
jobs=${QUARRO_JOBS:-$(nproc)}

version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
project_version=$(sed -n 's/^project(quarro VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ "$version" = "$project_version" ] ||
  die "debian/changelog is at $version, CMakeLists.txt at $project_version: add a changelog entry (dch -v $project_version)"

maintainer=${QUARRO_MAINTAINER:-}
if [ -z "$maintainer" ] && [ -n "${DEBEMAIL:-}" ]; then
  maintainer="${DEBFULLNAME:-quarro maintainers} <$DEBEMAIL>"
fi
if [ -n "$maintainer" ]; then
  [[ "$maintainer" =~ ^[^\<\>\'@]+\ \<[^\<\>\'@\ ]+@[^\<\>\'@\ ]+\>$ ]] ||
    die "the maintainer must read \"Name <user@domain>\": $maintainer"
  case "$maintainer" in
    *@localhost\>|*.localdomain\>|*@localhost.*) die "the maintainer's address is on localhost: $maintainer" ;;
  esac
  export QUARRO_MAINTAINER=$maintainer
fi

if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi

# dpkg-buildpackage builds inside the source tree and writes the package next
# to it: it works on a copy of the sources (those git tracks or would track, or
# everything but build/ outside a git checkout) in the staging directory.
tree=$stage/quarro-$version
rm -rf "$stage"
mkdir -p "$tree"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source_dir" &&
   git ls-files -z --cached --others --exclude-standard |
   while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
   tar --null -T - -cf -) | tar -C "$tree" -xf -
else
  tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -
fi

say "building opencode-quarro $version in $tree"
(cd "$tree" && dpkg-buildpackage -b -us -uc -j"$jobs") > "$stage/build.log" 2>&1 ||
  { tail -n 40 "$stage/build.log" >&2; die "dpkg-buildpackage failed (log: $stage/build.log)"; }

mkdir -p "$out"
for deb in "$stage"/*.deb; do
  cp "$deb" "$out/"
  echo "$out/${deb##*/}"
done
# ccache keeps what a next build can reuse; the copy is kept only after a failure.
rm -rf "$tree"
