#!/usr/bin/env bash
# A remote person's pages beside login posts whose bodies come a byte at a time.
#
# The server listens on an address other than loopback, with the descriptor limit 1024 (its caps,
# less what it holds at start: about 700 connections, 530 for addresses other than loopback
# together; it logs them). From one address (SLOW, more when given), as many connections as the
# server keeps (PER_ADDRESS, by default its connections) post a login announcing a 60,000-byte body
# and send one byte every 20 to 29 s; a connection the server closes is opened again a second
# later. Each such body is answered 408 once it falls behind the floor rate past its grace, or 503
# when a newcomer of another address takes its place. A bystander from another address asks for
# the login page, one request after another, first with nobody else there (the control) and then
# beside the slow bodies; the script prints the bystander's answers and p50, p99 and longest times,
# what the slow bodies saw (held, answered 503, answered 408, closed without an answer), and how
# long SIGINT takes to end the server with them all open.
#
# The addresses live in a network namespace of the script's own (unshare -n, which needs root or
# user namespaces), so nothing changes on the machine; without one the benchmark is skipped.
# A benchmark, not a test: it asserts nothing.
#
#   bench/slow_bodies.sh              # 82 bystander requests, 30 s of slow bodies before
#   REQUESTS=40 WARMUP=10 bench/slow_bodies.sh
#   SLOW="10.77.1.1 10.77.2.1 10.77.3.1" PER_ADDRESS=176 bench/slow_bodies.sh
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD="${BUILD:-build-release}"
REQUESTS="${REQUESTS:-82}"
WARMUP="${WARMUP:-30}"
PER_ADDRESS="${PER_ADDRESS:-}"
SERVER=10.77.0.1
read -r -a SLOW <<<"${SLOW:-10.77.1.1}"
BYSTANDER=10.77.9.1

source "$(dirname "$0")/lib/serve.sh"
if [[ -z "${IN_NAMESPACE:-}" ]]; then
  build_release tallyroom
  if ! unshare -n true 2>/dev/null; then
    echo "skipped: no network namespace of its own (unshare -n) for the addresses"
    exit 0
  fi
  exec unshare -n env IN_NAMESPACE=1 BUILD="$BUILD" "$0" "$@"
fi

ip link set lo up
for a in "$SERVER" "${SLOW[@]}" "$BYSTANDER"; do ip addr add "$a/32" dev lo; done
begin_work

# slow.py HOST PORT FROM N STATUS-FILE: N connections from FROM post a login whose body comes a
# byte every 20-29 s; one the server closes is opened again a second later. Writes "held 503 408
# closed-without-answer" every half second.
cat >"$work/slow.py" <<'EOF'
import asyncio, random, sys

host, port, source, n, status_file = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
held = 0
busy = 0
slow_answered = 0
bare = 0


async def slow():
    global held, busy, slow_answered, bare
    while True:
        try:
            reader, writer = await asyncio.open_connection(host, port, local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(1)
            continue
        held += 1
        writer.write(b"POST /login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     b"Content-Length: 60000\r\n\r\n")
        answer = b""
        try:
            while True:
                try:
                    answer = await asyncio.wait_for(reader.read(4096), random.uniform(20, 29))
                    break
                except asyncio.TimeoutError:
                    writer.write(b"a")
                    await writer.drain()
        except OSError:
            pass
        held -= 1
        if answer.startswith(b"HTTP/1.1 503"):
            busy += 1
        elif answer.startswith(b"HTTP/1.1 408"):
            slow_answered += 1
        else:
            bare += 1
        writer.close()
        await asyncio.sleep(1)


async def report():
    while True:
        with open(status_file, "w") as f:
            f.write(f"{held} {busy} {slow_answered} {bare}\n")
        await asyncio.sleep(0.5)


async def main():
    asyncio.get_running_loop().create_task(report())
    await asyncio.gather(*(slow() for _ in range(n)))


asyncio.run(main())
EOF

(
  ulimit -n 1024
  start_server TALLYROOM_BIND="$SERVER:0" TALLYROOM_ALLOW_REMOTE=1
  echo "$server_pid $url" >"$work/server"
  wait "$server_pid" || true
) &
for _ in $(seq 1 400); do
  [[ -s "$work/server" ]] && break
  sleep 0.05
done
read -r server_pid url <"$work/server"
port="${url##*:}"
[[ -n "$PER_ADDRESS" ]] || PER_ADDRESS="$(grep -o '"connections":[0-9]*' "$work/out.log" | head -n1 | cut -d: -f2)"

# REQUESTS login pages from the bystander, one after another; prints "p50-ms p99-ms max-ms answers".
bystander() {
  local out ms answers
  out="$(for _ in $(seq 1 "$REQUESTS"); do
    curl -s -o /dev/null --interface "$BYSTANDER" -w '%{http_code} %{time_total}\n' "$url/login"
  done)"
  ms="$(awk '{ printf "%.0f\n", $2 * 1000 }' <<<"$out" | sort -n)"
  answers="$(awk '{ print $1 }' <<<"$out" | sort | uniq -c | awk '{ printf "%s×%s ", $2, $1 }')"
  printf '%9s %9s %9s   %s\n' "$(sed -n "$(((REQUESTS + 1) / 2))p" <<<"$ms")" \
    "$(sed -n "$(((REQUESTS * 99 + 99) / 100))p" <<<"$ms")" "$(tail -n1 <<<"$ms")" "$answers"
}

slow_status() {
  local held=0 busy=0 late=0 bare=0 h b l c f
  for f in "$work"/slow-*.status; do
    [[ -s "$f" ]] || continue
    read -r h b l c <"$f"
    held=$((held + h)) busy=$((busy + b)) late=$((late + l)) bare=$((bare + c))
  done
  echo "$held $busy $late $bare"
}

echo "$(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)), $REQUESTS bystander requests;" \
  "slow bodies from ${#SLOW[@]} addresses × $PER_ADDRESS; tallyroom $url"
grep -o '"message":"connection caps"[^}]*' "$work/out.log" | sed 's/"message":"connection caps",/server caps: /'
printf '\n%-40s %9s %9s %9s   %s\n' "" p50-ms p99-ms max-ms answers
printf '%-40s %s\n' "nobody else" "$(bystander)"

for i in "${!SLOW[@]}"; do
  python3 "$work/slow.py" "$SERVER" "$port" "${SLOW[$i]}" "$PER_ADDRESS" "$work/slow-$i.status" &
done
sleep "$WARMUP"
printf '%-40s %s\n' "beside the slow bodies" "$(bystander)"
read -r held busy late bare <<<"$(slow_status)"
echo
echo "slow bodies: $held held open now; so far $busy answered 503 when let go, $late answered 408 below the" \
  "floor rate, $bare closed without an answer"

start=$(date +%s.%N)
kill -INT "$server_pid"
while kill -0 "$server_pid" 2>/dev/null; do sleep 0.02; done
secs="$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')"
echo "SIGINT to the end of the server, with $held slow bodies open: $secs s"
server_pid=""
