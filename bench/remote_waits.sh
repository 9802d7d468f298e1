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

work="$(mktemp -d)"
server_pid=""
peer_pid=""
cleanup() {
  jobs -p | xargs -r kill 2>/dev/null || true
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [[ -z "$peer_pid" ]] || kill "$peer_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the feed peer: /live/ always answers; any other path answers once, then never again ----
cat >"$work/peer.py" <<'EOF'
import asyncio

FEED = (b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:daily\r\nDTSTART:20240101T120000Z\r\n"
        b"DTEND:20240101T130000Z\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Ensaio do coral\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
answered = set()


async def serve(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        writer.close()
        return
    path = head.split(b" ")[1]
    if path.startswith(b"/live/") or path not in answered:
        answered.add(path)
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(FEED), FEED))
        await writer.drain()
        writer.close()
        return
    await asyncio.Event().wait()  # silent, the connection left open


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
EOF
python3 "$work/peer.py" >"$work/peer.port" &
peer_pid=$!
for _ in $(seq 1 400); do
  [[ -s "$work/peer.port" ]] && break
  sleep 0.05
done
peer_port="$(cat "$work/peer.port")"
[[ -n "$peer_port" ]] || { echo "bench: the feed peer did not start" >&2; exit 1; }
peer="http://127.0.0.1:$peer_port"

# ---- the server: private addresses allowed (the peer is on loopback), long request time-outs ----
start_server TALLYROOM_CALENDAR_ALLOW_PRIVATE=1 TALLYROOM_CALENDAR_TIMEOUT_MS=120000

# Signs up person $1 from a client address of its own; prints "session csrf".
sign_up() {
  local jar="$work/jar-$1" csrf session
  curl -fsS -o /dev/null -c "$jar" -H "X-Forwarded-For: 10.77.$(($1 / 250)).$(($1 % 250))" \
    -d "email=pessoa$1%40example.com&name=Pessoa+$1&password=bench-password-123&timezone=America%2FSao_Paulo" \
    "$url/signup"
  session="$(awk '$6 == "tr_session" { print $7 }' "$jar")"
  csrf="$(home_csrf -H "Cookie: tr_session=$session")" || true
  [[ -n "$session" && -n "$csrf" ]] || { echo "bench: could not sign up person $1" >&2; exit 1; }
  echo "$session $csrf"
}

# Adds the feed at path $3 for the person with session $1 and token $2.
add_feed() {
  local status
  status="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: tr_session=$1" --data-urlencode "csrf=$2" \
    --data-urlencode "kind=ics" --data-urlencode "label=Feed" --data-urlencode "address=$peer$3" \
    "$url/calendar/connections")"
  [[ "$status" == 303 ]] || { echo "bench: adding $3 answered $status" >&2; exit 1; }
}

sessions=()
for i in $(seq 1 "$ACCOUNTS"); do
  read -r session csrf < <(sign_up "$i")
  [[ -n "${csrf:-}" ]] || exit 1
  sessions+=("$session")
  for k in $(seq 1 "$FEEDS"); do add_feed "$session" "$csrf" "/quiet/$i/$k.ics"; done
done
read -r eva eva_csrf < <(sign_up 0)
[[ -n "${eva_csrf:-}" ]] || exit 1
add_feed "$eva" "$eva_csrf" "/live/eva.ics"
for path in "/calendar?view=week" /; do
  status="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: tr_session=$eva" "$url$path")"
  [[ "$status" == 200 ]] || { echo "bench: $path answered $status" >&2; exit 1; }
done

threads() { awk '/^Threads:/ { print $2 }' "/proc/$server_pid/status"; }
waiting() { ss -Htn state established "( dport = :$peer_port )" | wc -l; }

# One row: the person's agenda and home under wrk, then the server's threads and memory.
measure() {
  local label="$1" row="" out p50 p99 errors
  for path in "/calendar?view=week" /; do
    out="$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency -H "Cookie: tr_session=$eva" "$url$path")"
    p50="$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")"
    p99="$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")"
    errors="$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | tr '\n' ';' || true)"
    row+="$(printf '%9s %9s   ' "$p50" "$p99")"
    [[ -z "$errors" ]] || echo "  $path: $errors" >&2
  done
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
