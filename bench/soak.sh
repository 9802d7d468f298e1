#!/usr/bin/env bash
# The server's memory while crowds come and go and others keep working. ROUNDS crowds of CROWD
# connections that never send a byte come one after another (opened at once, held HOLD seconds,
# closed at once, then SETTLE seconds before the next), while wrk keeps loading a signed-in
# person's home page (one thread, two connections, no pause) from before the first crowd until
# after the last. For each round the script prints the resident memory with the crowd there and
# SETTLE seconds after it left, the load still on, and the server's "memory given back" lines so
# far; then the memory at the end, with the load still on and once it has stopped, beside the
# memory before the first crowd. A benchmark, not a test: it asserts nothing.
#
#   bench/soak.sh                              # 10 crowds of 2,000, each held 5 s, 5 s apart
#   ROUNDS=60 CROWD=2000 bench/soak.sh         # about ten minutes
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD="${BUILD:-build-release}"
ROUNDS="${ROUNDS:-10}"
CROWD="${CROWD:-2000}"
HOLD="${HOLD:-5}"
SETTLE="${SETTLE:-5}"

source "$(dirname "$0")/lib/serve.sh"
build_release tallyroom

# The server and the crowd inherit this; the server takes its caps from it.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

begin_work

# crowd.py PORT N HOLD: N connections opened at once that send nothing, held HOLD seconds, then
# closed at once. Prints "held K" once they are open, then ends when they are closed.
cat >"$work/crowd.py" <<'EOF'
import asyncio, sys

port, n, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])


async def main():
    opened = await asyncio.gather(*(asyncio.open_connection("127.0.0.1", port) for _ in range(n)),
                                  return_exceptions=True)
    writers = [w for r in opened if not isinstance(r, BaseException) for w in [r[1]]]
    print(f"held {len(writers)}", flush=True)
    await asyncio.sleep(hold)
    for w in writers:
        w.close()
    await asyncio.gather(*(w.wait_closed() for w in writers), return_exceptions=True)


asyncio.run(main())
EOF

start_server
port="${url##*:}"
read -r ana _ < <(sign_up 1)
[[ -n "${ana:-}" ]] || exit 1
status="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: tr_session=$ana" "$url/")"
[[ "$status" == 200 ]] || { echo "bench: the home page answered $status" >&2; exit 1; }

trims() { grep -c '"message":"memory given back"' "$work/out.log" || true; }

total=$((ROUNDS * (HOLD + SETTLE) + 2 * SETTLE))
wrk -t 1 -c 2 -d "${total}s" -H "Cookie: tr_session=$ana" "$url/" >"$work/wrk.out" &
wrk_pid=$!
sleep "$SETTLE"
before="$(rss_mb)"

echo "$(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)); tallyroom $url;" \
  "$ROUNDS crowds of $CROWD idle connections, each held ${HOLD} s, ${SETTLE} s apart, beside wrk on the home page"
echo "resident memory with the load on, before the first crowd: $before MB (trims so far: $(trims))"
printf '\n%6s %8s %16s %16s %7s\n' round held rss-crowd-MB rss-after-MB trims
for round in $(seq 1 "$ROUNDS"); do
  coproc CROWD_PROC { python3 "$work/crowd.py" "$port" "$CROWD" "$HOLD"; }
  crowd_pid=$CROWD_PROC_PID
  read -r _ held <&"${CROWD_PROC[0]}"
  sleep "$(awk -v h="$HOLD" 'BEGIN { print h / 2 }')"
  with_crowd="$(rss_mb)"
  wait "$crowd_pid" || true
  sleep "$SETTLE"
  printf '%6s %8s %16s %16s %7s\n' "$round" "$held" "$with_crowd" "$(rss_mb)" "$(trims)"
done
sleep "$SETTLE"
load_on="$(rss_mb)"
wait "$wrk_pid" || true
sleep 3
echo
echo "resident memory: before the first crowd $before MB; after the last, the load still on, $load_on MB;" \
  "3 s after the load stopped $(rss_mb) MB; trims $(trims)"
echo "wrk on the home page: $(awk '/^Requests\/sec/ { print $2 " requests/s" }' "$work/wrk.out"), " \
  "$(grep -E 'Non-2xx|Socket errors' "$work/wrk.out" | tr -s ' ' | tr '\n' ';' || true)"
