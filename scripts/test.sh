#!/bin/bash
# Runs all of quarro's tests on this machine. Run as root on Debian 12 (the
# system tests mount, and act as the test accounts through sudo). Idempotent;
# build directories are reused.
#
#   1. scripts/prepare-machine.sh (packages, test accounts),
#      then scripts/check-format.sh (every C++ file as .clang-format makes it);
#   2. g++ build (preset default): unit and system tests;
#   3. ASan+UBSan build (preset asan): the same tests, stopping at the first report;
#   4. clang++ build (preset clang): everything must compile with clang too;
#   5. libFuzzer targets (preset fuzz, clang++ with ASan+UBSan), each run for a while.
#
# Environment:
#   QUARRO_BUILD_ROOT    where the build directories go (default <source>/build)
#   QUARRO_JOBS          parallel build jobs (default: the number of CPUs)
#   QUARRO_FUZZ_SECONDS  seconds per fuzz target (default 30)
#   QUARRO_TEST_EXCLUSIVE=1  nothing else runs on the machine: the system tests
#                        then also count every new process of the test accounts
#                        as left behind, not only those carrying the test marker
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_root=${QUARRO_BUILD_ROOT:-$source_dir/build}
jobs=${QUARRO_JOBS:-$(nproc)}
fuzz_seconds=${QUARRO_FUZZ_SECONDS:-30}

say() { echo "== test.sh: $*"; }
[ "$(id -u)" = 0 ] || { echo "test.sh: run as root (sudo scripts/test.sh)" >&2; exit 1; }
started=$(date +%s)
cd "$source_dir"

bash "$source_dir/scripts/prepare-machine.sh"
say "format"
bash "$source_dir/scripts/check-format.sh"
# The real-guest test of quarro vm needs libvirt 11 with QEMU and passt from
# bookworm-backports and a bootable guest image (built offline, cached under
# /var/cache/quarro-tests); this installs and builds them once.
bash "$source_dir/scripts/hypervisor/prepare.sh"

configure_and_build() {  # preset
  local dir=$build_root/$1
  say "configure and build preset $1 in $dir"
  cmake --preset "$1" -B "$dir" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {  # preset
  local dir=$build_root/$1
  # Unit tests in parallel; the system tests one at a time (they share the
  # machine's fixed paths, accounts and the loopback server port).
  say "unit tests ($1)"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE system
  say "system tests ($1)"
  ctest --test-dir "$dir" --output-on-failure -L system
}

configure_and_build default
run_tests default

# Sanitizer reports are failures: halt at the first one.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
configure_and_build asan
run_tests asan

configure_and_build clang

configure_and_build fuzz
if find "$build_root/fuzz/fuzz" -type f -executable -name 'fuzz_*' 2>/dev/null | grep -q .; then
  say "fuzz targets, $fuzz_seconds s each"
  bash "$source_dir/fuzz/run-all.sh" "$build_root/fuzz" "$fuzz_seconds"
else
  say "no fuzz targets built; skipping the fuzz run"
fi

say "all tests passed in $(( $(date +%s) - started )) s"
