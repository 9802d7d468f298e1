#!/usr/bin/env bash
# Another person's pages while many accounts wait on calendar feeds that never answer.
#
# 50 accounts each add four feeds through the form; the feed peer (a small asyncio server of
# this script) answers the first request of each feed, which the form's check makes, and holds
# every later one open without a word. Each of the 50 then opens its agenda, which reads its four
# feeds at once: 200 transfers in flight, each waiting up to the request time-out (set to 120 s).
# A 51st person has a feed of its own that answers. wrk loads that person's agenda (week view)
# and home page, first with nobody waiting and then with the 200 transfers in flight, and the
# script prints p50 and p99 latency, the server's thread count and its resident memory. A
# benchmark, not a test: it asserts nothing.
#
#   bench/remote_waits.sh                        # 10 s per run, 8 connections, 2 wrk threads
#   DURATION=20s CONNECTIONS=16 bench/remote_waits.sh
set -euo pipefail

cd "$(dirname "$0")/.."
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-8}"
THREADS="${THREADS:-2}"
BUILD="${BUILD:-build-release}"
ACCOUNTS=50
FEEDS=4  # per account

source "$(dirname "$0")/lib/serve.sh"
build_release tallyroom

begin_work

# ---- the feed peer: /live/ always answers; any other path answers once, then never again ----
start_feed_peer

# ---- the server: private addresses allowed (the peer is on loopback), long request time-outs ----
start_server TALLYROOM_CALENDAR_ALLOW_PRIVATE=1 TALLYROOM_CALENDAR_TIMEOUT_MS=120000



sessions=()
for i in $(seq 1 "$ACCOUNTS"); do
  read -r session csrf < <(sign_up "$i")
  [[ -n "${csrf:-}" ]] || exit 1
  sessions+=("$session")
  for k in $(seq 1 "$FEEDS"); do add_feed "$session" "$csrf" "$peer/quiet/$i/$k.ics"; done
done
read -r eva eva_csrf < <(sign_up 0)
[[ -n "${eva_csrf:-}" ]] || exit 1
add_feed "$eva" "$eva_csrf" "$peer/live/eva.ics"
for path in "/calendar?view=week" /; do
  status="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: tr_session=$eva" "$url$path")"
  [[ "$status" == 200 ]] || { echo "bench: $path answered $status" >&2; exit 1; }
done

waiting() { ss -Htn state established "( dport = :$peer_port )" | wc -l; }

# One row: the person's agenda and home under wrk, then the server's threads and memory.
measure() {
  local label="$1" row
  row="$(wrk_row "$eva" "/calendar?view=week" /)"
  printf '%-26s %s%9s %9s %8s\n' "$label" "$row" "$(waiting)" "$(threads)" "$(rss_mb)"
}

echo "$(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)), $CONNECTIONS connections," \
  "$THREADS wrk threads, $DURATION per run; tallyroom $url"
printf '\n%-26s %9s %9s   %9s %9s   %9s %9s %8s\n' "" agenda-p50 p99-ms home-p50 p99-ms transfers threads rss-MB
measure "nobody waiting"

# Each of the 50 opens its agenda: four feeds each, every one silent now.
for session in "${sessions[@]}"; do
  curl -s -o /dev/null -m 300 -H "Cookie: tr_session=$session" "$url/calendar?view=week" &
done
for _ in $(seq 1 1200); do
  (($(waiting) >= ACCOUNTS * FEEDS)) && break
  sleep 0.05
done
measure "$((ACCOUNTS * FEEDS)) transfers in flight"
