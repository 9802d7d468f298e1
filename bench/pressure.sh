#!/usr/bin/env bash
# Another person's pages while someone presses the server with what costs it most: a flood of
# junk logins, calendar feeds on a TLS server whose handshakes are slow, and a host bridge whose
# name takes long to look up. A benchmark, not a test: it asserts nothing.
#
#   (a) 64 connections post logins with new e-mails, each from an address of its own (no account
#       needed), without pause; the logins' own rate and latency are printed too.
#   (b) One account has ten feeds on `openssl s_server` offering only TLS 1.2 finite-field
#       Diffie-Hellman with the 8192-bit group, and reloads its agenda from four clients at once.
#   (c) The host bridge is at a name whose lookup takes 8 s and then fails (a name server of the
#       benchmark's own, bench/lib/dns_peer.py), with the calendar time-out at 1 s; one person reloads the
#       agenda from four clients at once. Printed besides: that person's agenda, another person's
#       feed addition (a feed that answers at once), and how long SIGINT takes to end the server.
#
# For each, wrk loads a bystander's agenda (week view) and home page (or settings page), first with
# nobody pressing and then under the pressure, and the script prints p50 and p99 latency and the
# server's threads, descriptors, memory maps and resident memory.
#
#   bench/pressure.sh                          # 10 s per run, 8 connections, 2 wrk threads
#   DURATION=20s CONNECTIONS=16 bench/pressure.sh
set -euo pipefail

cd "$(dirname "$0")/.."
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-8}"
THREADS="${THREADS:-2}"
BUILD="${BUILD:-build-release}"
# 32 zero bytes: the data key, so that this script can seal the feeds' addresses as the server does.
DATA_KEY="AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="

source "$(dirname "$0")/lib/serve.sh"
build_release tallyroom

base="$(mktemp -d)"
work=""
server_pid=""
helper_pids=()
reload_pids=()
cleanup() {
  stop_reloading
  jobs -p | xargs -r kill 2>/dev/null || true
  stop_server
  for pid in "${helper_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$base"
}
trap cleanup EXIT

# A fresh server for one scenario, with the extra settings.
# The junk logins name a client of their own in X-Forwarded-For, as clients behind a proxy would:
# the server believes it from loopback, its proxy here.
fresh_server() {
  stop_server
  work="$(mktemp -d -p "$base")"
  start_server TALLYROOM_DATA_KEY="$DATA_KEY" TALLYROOM_CALENDAR_ALLOW_PRIVATE=1 TALLYROOM_TRUSTED_PROXIES=127.0.0.1 "$@"
}

# A feed peer over plain HTTP that always answers with one daily event; prints its port.
cat >"$base/feed.py" <<'EOF'
import asyncio

FEED = (b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:daily\r\nDTSTART:20240101T120000Z\r\n"
        b"DTEND:20240101T130000Z\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Ensaio do coral\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")


async def serve(reader, writer):
    try:
        await reader.readuntil(b"\r\n\r\n")
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(FEED), FEED))
        await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        pass
    writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
EOF
python3 "$base/feed.py" >"$base/feed.port" &
helper_pids+=($!)
for _ in $(seq 1 400); do
  [[ -s "$base/feed.port" ]] && break
  sleep 0.05
done
feed="http://127.0.0.1:$(cat "$base/feed.port")"

# Stores feed connections for the person with e-mail $1, one per remaining argument (an address),
# sealed as the add form seals them (the form would check each feed first).
cat >"$base/feeds.py" <<'EOF'
import base64, os, sqlite3, sys, uuid
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

database, key, email, *addresses = sys.argv[1:]
aead = AESGCM(base64.b64decode(key))
db = sqlite3.connect(database, timeout=30)
owner = db.execute("SELECT id FROM users WHERE email = ?", (email,)).fetchone()[0]
for n, address in enumerate(addresses):
    cid = str(uuid.uuid4())
    nonce = os.urandom(12)
    sealed = nonce + aead.encrypt(nonce, address.encode(), f"calendar-connection:{cid}:address".encode())
    db.execute("INSERT INTO calendar_connections (id, owner_id, kind, label, color, address_cipher, created_at) "
               "VALUES (?, ?, 'ics', ?, 4, ?, '2026-01-01T00:00:00.000Z')", (cid, owner, f"Feed {n}", sealed))
db.commit()
EOF
store_feeds() { /usr/bin/python3 "$base/feeds.py" "$work/data/tallyroom.sqlite" "$DATA_KEY" "$@"; }



# The bystander: person 0 with a feed that answers; sets eva.
bystander() {
  local csrf
  read -r eva csrf < <(sign_up 0)
  [[ -n "${csrf:-}" ]] || exit 1
  add_feed "$eva" "$csrf" "$feed/eva.ics"
}

# Keeps reloading $2 as the person with session $1 from four clients until stop_reloading.
reload() {
  for _ in 1 2 3 4; do
    (while :; do curl -s -o /dev/null -m 60 -H "Cookie: tr_session=$1" "$url$2" || true; done) &
    reload_pids+=($!)
  done
}
stop_reloading() {
  for pid in "${reload_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  reload_pids=()
}

# One row: the bystander's pages $2 and $3 under wrk, then the server's threads, descriptors,
# memory maps and resident memory.
measure() {
  local label="$1" row
  row="$(wrk_row "$eva" "$2" "$3")"
  printf '%-34s %s%8s %6s %6s %8s\n' "$label" "$row" "$(threads)" "$(descriptors)" "$(maps)" "$(rss_mb)"
}

header() {
  printf '\n%s\n%-34s %9s %9s   %9s %9s   %8s %6s %6s %8s\n' "$1" "" "$2-p50" p99-ms "$3-p50" p99-ms threads fds maps rss-MB
}

echo "$(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)), $CONNECTIONS connections," \
  "$THREADS wrk threads, $DURATION per run"

# ---- (a) 64 connections of junk logins ----
fresh_server
bystander
cat >"$base/logins.lua" <<'EOF'
local n = 0
request = function()
  n = n + 1
  local body = "email=junk" .. n .. "-" .. math.random(1, 1000000000) .. "%40example.com&password=errada"
  local from = "10." .. math.random(0, 249) .. "." .. math.random(0, 249) .. "." .. math.random(0, 249)
  return wrk.format("POST", "/login", {["Content-Type"] = "application/x-www-form-urlencoded",
                                       ["X-Forwarded-For"] = from}, body)
end
EOF
header "(a) 64 connections of junk logins" settings home
measure "nobody pressing" /settings /
wrk -t 4 -c 64 -d 600s --latency -s "$base/logins.lua" "$url/login" >"$base/logins.out" 2>&1 &
logins_pid=$!
sleep 2
measure "64 connections logging in" /settings /
kill -INT "$logins_pid" 2>/dev/null || true
wait "$logins_pid" 2>/dev/null || true
echo "  the logins themselves: $(awk '/requests in/ { print $1, "in", $4 }' "$base/logins.out" | tr -d ,)," \
  "p50 $(to_ms "$(awk '$1 == "50%" { print $2 }' "$base/logins.out")") ms," \
  "p99 $(to_ms "$(awk '$1 == "99%" { print $2 }' "$base/logins.out")") ms"

# ---- (b) an account's feeds on a TLS peer whose handshakes are slow ----
fresh_server
bystander
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$base/key.pem" -out "$base/cert.pem" -subj /CN=127.0.0.1 \
  -days 1 2>/dev/null
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe8192 -out "$base/dh.pem" 2>/dev/null
tls_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
openssl s_server -accept "127.0.0.1:$tls_port" -cert "$base/cert.pem" -key "$base/key.pem" -dhparam "$base/dh.pem" \
  -cipher DHE-RSA-AES128-GCM-SHA256 -no_tls1_3 -www >"$base/s_server.log" 2>&1 &
helper_pids+=($!)
read -r slow slow_csrf < <(sign_up 1)
[[ -n "${slow_csrf:-}" ]] || exit 1
addresses=()
for k in $(seq 1 10); do addresses+=("https://127.0.0.1:$tls_port/feed$k.ics"); done
store_feeds pessoa1@example.com "${addresses[@]}"
header "(b) ten feeds on a slow-handshake TLS peer" agenda home
measure "nobody pressing" "/calendar?view=week" /
reload "$slow" "/calendar?view=week"
sleep 2
measure "one account reloading, 4 clients" "/calendar?view=week" /
stop_reloading
began="$(date +%s.%N)"
curl -s -o /dev/null -H "Cookie: tr_session=$slow" "$url/calendar?view=week"
echo "  that account's agenda: $(seconds_since "$began") s;" \
  "handshakes the peer refused for want of a shared suite: $(grep -c 'no shared cipher' "$base/s_server.log" || true)"

# ---- (c) a host bridge whose name takes 8 s to look up ----
start_dns_peer "$base"
helper_pids+=("$dns_pid")
fresh_server TALLYROOM_NAME_SERVERS="$dns" TALLYROOM_CALENDAR_PROVIDER=bridge \
  TALLYROOM_CALENDAR_BRIDGE_URL=https://fail8000.bridge.bench.test/events TALLYROOM_CALENDAR_TIMEOUT_MS=1000
bystander
read -r slow slow_csrf < <(sign_up 1)
[[ -n "${slow_csrf:-}" ]] || exit 1
header "(c) a bridge whose lookups take 8 s" settings home
measure "nobody pressing" /settings /
reload "$slow" "/calendar?view=week"
sleep 2
measure "one person reloading, 4 clients" /settings /
began="$(date +%s.%N)"
curl -s -o /dev/null -H "Cookie: tr_session=$slow" "$url/calendar?view=week"
agenda_took="$(seconds_since "$began")"
began="$(date +%s.%N)"
add_feed "$eva" "$(home_csrf -H "Cookie: tr_session=$eva")" "$feed/other.ics"
echo "  that person's agenda: $agenda_took s; another person's feed addition: $(seconds_since "$began") s"
began="$(date +%s.%N)"
stop_server
echo "  SIGINT to the end of the process, with lookups under way: $(seconds_since "$began") s"
stop_reloading
