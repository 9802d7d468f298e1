#!/bin/sh
# patience_probe.sh SECONDS PRESSURE_FILE PROCESSOR...
#
# Spins a busy loop on each processor named for SECONDS, then prints for each loop its
# /proc/<pid>/schedstat after "loop " (the nanoseconds it ran, those it waited for its processor,
# its turns on it). The lines of PRESSURE_FILE (a control group's cpu.pressure), when it can be
# read, come before the loops after "before " and after them after "after ". Read by
# cmake/patience.cmake; the loops end with the script, and by themselves if it is killed.
set -u
seconds=$1
pressure=$2
shift 2
pids=""
trap 'if [ -n "$pids" ]; then kill $pids 2>/dev/null; fi' EXIT
trap 'exit 1' HUP INT TERM

if [ -r "$pressure" ]; then sed 's/^/before /' "$pressure"; fi
# Each loop also ends by itself ten seconds on, should this script be killed before it ends them.
for processor in "$@"; do
  taskset -c "$processor" sh -c 'read -r up _ </proc/uptime; end=$((${up%%.*} + 10))
    while read -r up _ </proc/uptime && [ "${up%%.*}" -lt "$end" ]; do :; done' 2>/dev/null &
  pids="$pids $!"
done
sleep "$seconds"
for pid in $pids; do
  # A loop that could not start (on a processor this run may not use) has ended: left out.
  if read -r _ _ state _ <"/proc/$pid/stat" && [ "$state" != Z ] && read -r stat <"/proc/$pid/schedstat"; then
    echo "loop $stat"
  fi
done 2>/dev/null
if [ -r "$pressure" ]; then sed 's/^/after /' "$pressure"; fi
