#!/usr/bin/env bash
# The name lookups under a burst and beside names that never answer (bench/lookups_bench.cpp says
# what each part measures), against the benchmarks' own name server (bench/lib/dns_peer.py). A
# benchmark, not a test: it asserts nothing.
#
#   bench/lookups.sh                 # the hanging part for 90 s
#   SECONDS_HANGING=30 bench/lookups.sh
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD="${BUILD:-build-release}"
SECONDS_HANGING="${SECONDS_HANGING:-90}"

source "$(dirname "$0")/lib/serve.sh"
build_release lookups_bench

begin_work
start_dns_peer "$work"
peer_pid="$dns_pid"

echo "$(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)); the system grants a socket up to" \
  "$(cat /proc/sys/net/core/rmem_max) bytes of receive buffer"
"$BUILD/lookups_bench" "$dns" "$SECONDS_HANGING"
