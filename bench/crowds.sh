#!/usr/bin/env bash
# Another person's pages while one account asks for 2,000 pages at once and 20,000 idle
# connections crowd the server; then the server's memory once that crowd has left, and beside and
# after a crowd of many accounts' pages (ACCOUNTS accounts, 16 pages each).
#
# The server runs with the shell's descriptor limit raised as far as the hard limit allows (it
# sets its connection caps from it and logs them). One account has a calendar feed that answers
# once (the add form's check) and then holds every request open without a word; 2,000 of that
# account's agenda pages are opened at once (one window: they share one read of the feed, which
# waits up to the 120 s request time-out); the server runs 16 of one account's requests at once
# and tells the others to wait (429). Then 20,000 connections are opened that never send a
# byte, by four client processes that open each again a second after the server closes it. A
# second person has a feed that answers; wrk loads that person's agenda (week view) and home
# page, first with nobody else there and then beside the crowd, and the script prints p50 and
# p99 latency, wrk's errors, the server's threads, descriptors, memory maps and resident memory,
# and what the crowd saw: pages still waiting or answered 429 or 503, idle connections held and
# closed by the server. A benchmark, not a test: it asserts nothing.
#
#   bench/crowds.sh                          # 10 s per run, 8 connections, 2 wrk threads
#   DURATION=20s IDLE=10000 ACCOUNTS=300 bench/crowds.sh
set -euo pipefail

cd "$(dirname "$0")/.."
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-8}"
THREADS="${THREADS:-2}"
BUILD="${BUILD:-build-release}"
PAGES="${PAGES:-2000}"
IDLE="${IDLE:-20000}"
IDLE_CLIENTS=4
ACCOUNTS="${ACCOUNTS:-700}"
many=()

source "$(dirname "$0")/lib/serve.sh"
build_release tallyroom

# The server and every client below inherit this; the server takes its caps from it.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

begin_work


# ---- the crowd: pages that wait, and connections that never send a byte ----
# pages.py PORT COOKIES PATH N STATUS-FILE: N requests at once for each session cookie of COOKIES
# (separated by commas), each on a connection of its own; writes "waiting answered-200
# answered-503 other answered-429" to the status file every half second.
cat >"$work/pages.py" <<'EOF'
import asyncio, sys

port, cookies, path, n, status_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
counts = {"waiting": 0, "200": 0, "503": 0, "other": 0, "429": 0}


async def page(cookie):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        counts["other"] += 1
        return
    writer.write(f"GET {path} HTTP/1.1\r\nHost: bench\r\nCookie: tr_session={cookie}\r\n"
                 "Connection: close\r\n\r\n".encode())
    counts["waiting"] += 1
    try:
        line = await reader.readline()
        status = line.split(b" ")[1].decode() if line.count(b" ") >= 2 else "other"
    except (OSError, IndexError):
        status = "other"
    counts["waiting"] -= 1
    counts[status if status in counts else "other"] += 1
    writer.close()


async def report():
    while True:
        with open(status_file, "w") as f:
            f.write(f'{counts["waiting"]} {counts["200"]} {counts["503"]} {counts["other"]} {counts["429"]}\n')
        await asyncio.sleep(0.5)


async def main():
    asyncio.get_running_loop().create_task(report())
    await asyncio.gather(*(page(cookie) for cookie in cookies.split(",") for _ in range(n)))
    await asyncio.Event().wait()


asyncio.run(main())
EOF

# idle.py PORT N STATUS-FILE: N connections that never send a byte; one the server closes is
# opened again a second later. Writes "held closed-by-server" every half second.
cat >"$work/idle.py" <<'EOF'
import asyncio, sys

port, n, status_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = 0
closed = 0


async def idle():
    global held, closed
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await asyncio.sleep(1)
            continue
        held += 1
        try:
            await reader.read()
        except OSError:
            pass
        held -= 1
        closed += 1
        writer.close()
        await asyncio.sleep(1)


async def report():
    while True:
        with open(status_file, "w") as f:
            f.write(f"{held} {closed}\n")
        await asyncio.sleep(0.5)


async def main():
    asyncio.get_running_loop().create_task(report())
    await asyncio.gather(*(idle() for _ in range(n)))


asyncio.run(main())
EOF

# ---- the feed peer: /live/ always answers; any other path answers once, then never again ----
start_feed_peer

# ---- the server: private addresses allowed (the peer is on loopback), long request time-outs ----
start_server TALLYROOM_CALENDAR_ALLOW_PRIVATE=1 TALLYROOM_CALENDAR_TIMEOUT_MS=120000
port="${url##*:}"
idle_at_start="$(rss_mb)"



read -r ana ana_csrf < <(sign_up 1)
[[ -n "${ana_csrf:-}" ]] || exit 1
add_feed "$ana" "$ana_csrf" "$peer/quiet/ana.ics"
read -r eva eva_csrf < <(sign_up 2)
[[ -n "${eva_csrf:-}" ]] || exit 1
add_feed "$eva" "$eva_csrf" "$peer/live/eva.ics"
for path in "/calendar?view=week" /; do
  status="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: tr_session=$eva" "$url$path")"
  [[ "$status" == 200 ]] || { echo "bench: $path answered $status" >&2; exit 1; }
done

pages_status() { cat "$work/pages.status" 2>/dev/null || echo "0 0 0 0 0"; }
idle_status() {
  local held=0 closed=0 h c
  for f in "$work"/idle-*.status; do
    [[ -s "$f" ]] || continue
    read -r h c <"$f"
    held=$((held + h))
    closed=$((closed + c))
  done
  echo "$held $closed"
}

# One row: the person's agenda and home under wrk, then the server's threads, descriptors, maps
# and memory.
measure() {
  local label="$1" row
  row="$(wrk_row "$eva" "/calendar?view=week" /)"
  printf '%-30s %s%8s %8s %8s %8s\n' "$label" "$row" "$(threads)" "$(descriptors)" "$(maps)" "$(rss_mb)"
}

echo "$(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)), $CONNECTIONS connections," \
  "$THREADS wrk threads, $DURATION per run; tallyroom $url"
grep -o '"message":"connection caps"[^}]*' "$work/out.log" | sed 's/"message":"connection caps",/server caps: /'
printf '\n%-30s %9s %9s   %9s %9s   %8s %8s %8s %8s\n' "" agenda-p50 p99-ms home-p50 p99-ms threads fds maps rss-MB
measure "nobody else"

# The account's pages, all of one window: one read of its silent feed.
python3 "$work/pages.py" "$port" "$ana" "/calendar?view=week" "$PAGES" "$work/pages.status" &
crowd_pids=($!)
for _ in $(seq 1 1200); do
  read -r waiting ok busy other told <<<"$(pages_status)"
  ((waiting + ok + busy + other + told >= PAGES)) && break
  sleep 0.05
done
measure "$PAGES pages asked for"

# The idle crowd, from four processes (one process may not hold them all).
for i in $(seq 1 "$IDLE_CLIENTS"); do
  python3 "$work/idle.py" "$port" "$((IDLE / IDLE_CLIENTS))" "$work/idle-$i.status" &
  crowd_pids+=($!)
done
for _ in $(seq 1 1200); do
  read -r held closed <<<"$(idle_status)"
  ((held + closed >= IDLE)) && break
  sleep 0.05
done
measure "+ $IDLE idle connections"

read -r waiting ok busy other told <<<"$(pages_status)"
read -r held closed <<<"$(idle_status)"
echo
echo "pages: $waiting waiting, $ok answered 200, $told answered 429, $busy answered 503, $other other"
echo "idle connections: $held held open, $closed closed by the server so far (each opened again 1 s later)"
{ grep -c '"message":"accepting paused"' "$work/out.log" || true; } | sed 's/^/accepting paused (out of descriptors): /'

# ---- after the crowd, and a crowd of many accounts' pages ----
# The crowd leaves; a few seconds later, the memory the server kept.
kill "${crowd_pids[@]}" 2>/dev/null || true
wait "${crowd_pids[@]}" 2>/dev/null || true
sleep 5
echo "resident memory idle after the crowd left: $(rss_mb) MB"

# ACCOUNTS accounts, each with a feed that never answers after the add form's check, open 16
# agenda pages each at once (as many of one account's routes as run at once): every page's route
# runs and waits. Once they all wait, the crowd leaves (their routes end with their clients).
for i in $(seq 3 $((ACCOUNTS + 2))); do
  read -r session csrf < <(sign_up "$i")
  add_feed "$session" "$csrf" "$peer/quiet/many-$i.ics"
  many+=("$session")
done
: >"$work/many.status"
python3 "$work/pages.py" "$port" "$(IFS=,; echo "${many[*]}")" "/calendar?view=week" 16 "$work/many.status" &
many_pid=$!
for _ in $(seq 1 2400); do
  read -r waiting ok busy other told <"$work/many.status" 2>/dev/null || true
  ((${waiting:-0} + ${ok:-0} + ${busy:-0} + ${other:-0} + ${told:-0} >= ACCOUNTS * 16)) && break
  sleep 0.05
done
sleep 2
echo
echo "$ACCOUNTS accounts × 16 pages at once: $(cat "$work/many.status") (waiting, 200, 503, other, 429);" \
  "$(threads) threads, resident memory $(rss_mb) MB"
kill "$many_pid" 2>/dev/null || true
wait "$many_pid" 2>/dev/null || true
sleep 5
echo "resident memory idle after they left: $(rss_mb) MB (peak $(awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' \
  "/proc/$server_pid/status") MB; at start $idle_at_start MB)"
