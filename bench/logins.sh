#!/usr/bin/env bash
# A person's login beside a flood of junk logins that name a new client in every post.
#
# 200 connections from this machine's address (127.0.0.1) post logins for new e-mails with a wrong
# password without pause, each post with an X-Forwarded-For of its own (no account needed), which
# the server believes: 127.0.0.1 is the proxy it is told to trust, as if the flood came through
# one. People with accounts log in, one after another, first with nobody else there, then beside
# the flood: from another address (127.0.0.2, someone else reaching the server) and from the
# flood's own address (someone behind the same proxy or machine). The script prints, for each, the p50 and the
# longest login and what the logins were answered, and what the flood got (its posts checked and
# refused per second). A benchmark, not a test: it asserts nothing.
#
#   bench/logins.sh                  # 200 flooding connections, 10 people, 20 s of flood before
#   FLOOD=64 PEOPLE=6 bench/logins.sh
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD="${BUILD:-build-release}"
FLOOD="${FLOOD:-200}"
PEOPLE="${PEOPLE:-10}"
WARMUP="${WARMUP:-20}"

source "$(dirname "$0")/lib/serve.sh"
build_release tallyroom
begin_work

# flood.py PORT N STATUS-FILE: N connections post junk logins without pause, each post from a
# client address of its own; writes "checked refused other" (422, 429, anything else) every half
# second.
cat >"$work/flood.py" <<'EOF'
import asyncio, sys

from answers import read_answer

port, n, status_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
counts = {"422": 0, "429": 0, "other": 0}


async def client(c):
    i = 0
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await asyncio.sleep(0.5)
            continue
        try:
            while True:
                i += 1
                body = f"email=junk{c}-{i}%40example.com&password=not-the-password".encode()
                writer.write(
                    f"POST /login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    f"X-Forwarded-For: 10.{c % 250}.{i // 250 % 250}.{i % 250}\r\nContent-Length: {len(body)}\r\n\r\n"
                    .encode() + body)
                status, _, closing = await read_answer(reader)
                counts[status if status in counts else "other"] += 1
                if closing:
                    break
        except (OSError, asyncio.IncompleteReadError):
            counts["other"] += 1
        writer.close()


async def report():
    while True:
        with open(status_file, "w") as f:
            f.write(f'{counts["422"]} {counts["429"]} {counts["other"]}\n')
        await asyncio.sleep(0.5)


async def main():
    asyncio.get_running_loop().create_task(report())
    await asyncio.gather(*(client(c) for c in range(n)))


asyncio.run(main())
EOF

start_server TALLYROOM_TRUSTED_PROXIES=127.0.0.1
for p in $(seq 1 "$PEOPLE"); do sign_up "$p" >/dev/null; done

# One login of person P from address FROM (curl --interface): "status seconds".
login() {
  curl -s -o /dev/null --interface "$2" -w '%{http_code} %{time_total}\n' -H "X-Forwarded-For: 10.250.$1.$RANDOM" \
    --data-urlencode "email=pessoa$1@example.com" --data-urlencode "password=bench-password-123" "$url/login"
}

# Every person logs in once from FROM; prints "p50-ms max-ms answers".
logins() {
  local from="$1" out p ms answers
  out="$(for p in $(seq 1 "$PEOPLE"); do login "$p" "$from"; done)"
  ms="$(awk '{ printf "%.0f\n", $2 * 1000 }' <<<"$out" | sort -n)"
  answers="$(awk '{ print $1 }' <<<"$out" | sort | uniq -c | awk '{ printf "%s×%s ", $2, $1 }')"
  printf '%9s %9s   %s\n' "$(sed -n "$(((PEOPLE + 1) / 2))p" <<<"$ms")" "$(tail -n1 <<<"$ms")" "$answers"
}

flood_status() { cat "$work/flood.status" 2>/dev/null || echo "0 0 0"; }

echo "$(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)), $PEOPLE people, $FLOOD flooding connections;" \
  "tallyroom $url"
printf '\n%-46s %9s %9s   %s\n' "" p50-ms max-ms answers
printf '%-46s %s\n' "nobody else" "$(logins 127.0.0.2)"

PYTHONPATH=bench/lib python3 "$work/flood.py" "${url##*:}" "$FLOOD" "$work/flood.status" &
sleep "$WARMUP"
read -r checked0 refused0 other0 <<<"$(flood_status)"
start=$(date +%s.%N)
printf '%-46s %s\n' "beside the flood, from another address" "$(logins 127.0.0.2)"
printf '%-46s %s\n' "beside the flood, from the flood's address" "$(logins 127.0.0.1)"
read -r checked refused other <<<"$(flood_status)"
secs="$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')"
echo
awk -v c=$((checked - checked0)) -v r=$((refused - refused0)) -v o=$((other - other0)) -v s="$secs" 'BEGIN {
  printf "the flood meanwhile (%.1f s): %.1f posts/s checked (422), %.1f/s refused at once (429), %d other\n",
    s, c / s, r / s, o }'
echo "the flood in all: $checked checked, $refused refused at once, $other other"
