#!/bin/bash
# Starts and stops libvirt's daemons (virtlogd, libvirtd) on a test machine
# without a service manager. Run as root.
#
#   daemons.sh start    start those not running; wait until qemu:///system
#                       answers; print the pids of the daemons it started
#                       (nothing when both were running already)
#   daemons.sh stop PID...
#                       stop exactly these daemons (the pids start printed),
#                       waiting until they are gone
#   daemons.sh status   exit 0 when libvirtd answers on qemu:///system
set -euo pipefail

say() { echo "daemons: $*" >&2; }
die() { echo "daemons: error: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "run as root"

# The pid in pid file $1 when that process is the daemon $2, else nothing.
running_pid() {
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 0
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] && echo "$pid"
  return 0
}

answers() { LC_ALL=C virsh -c qemu:///system version >/dev/null 2>&1; }

# Starts daemon $1 with pid file $2 unless it runs; prints its pid if started.
start_one() {
  local name=$1 pid_file=$2 pid i
  [ -n "$(running_pid "$pid_file" "$name")" ] && return 0
  command -v "$name" >/dev/null || die "$name not found — run scripts/hypervisor/install-libvirt.sh"
  # Without the test's environment: the daemons and their guests belong to
  # no test run. /usr/local/bin first: install-libvirt.sh puts a newer passt
  # there, which libvirtd finds through its PATH.
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$name" --daemon --pid-file "$pid_file" \
    </dev/null >/dev/null 2>&1 || die "$name --daemon failed"
  for i in $(seq 50); do
    pid=$(running_pid "$pid_file" "$name")
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.2
  done
  die "$name did not write $pid_file"
}

case "${1:-}" in
  start)
    started=()
    pid=$(start_one virtlogd /run/virtlogd.pid); [ -n "$pid" ] && started+=("$pid")
    pid=$(start_one libvirtd /run/libvirtd.pid); [ -n "$pid" ] && started+=("$pid")
    for i in $(seq 120); do
      answers && break
      [ "$i" = 120 ] && { [ ${#started[@]} = 0 ] || kill "${started[@]}" 2>/dev/null; die "qemu:///system does not answer"; }
      sleep 0.5
    done
    [ ${#started[@]} = 0 ] && say "libvirtd and virtlogd were running" || say "started ${started[*]}"
    echo "${started[*]}"
    ;;
  stop)
    shift
    for pid in "$@"; do
      case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
        libvirtd|virtlogd) kill -TERM "$pid" ;;
        "") ;;
        *) die "pid $pid is not a libvirt daemon" ;;
      esac
    done
    for pid in "$@"; do
      for i in $(seq 100); do
        [ -e "/proc/$pid" ] || break
        [ "$i" = 100 ] && die "pid $pid did not stop"
        sleep 0.2
      done
    done
    ;;
  status)
    answers
    ;;
  *)
    die "usage: $0 start | stop PID... | status"
    ;;
esac
