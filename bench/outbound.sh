#!/usr/bin/env bash
# Another person's calendars while accounts press on what the server's requests to remote servers
# take: name lookups, TLS handshakes, descriptors and memory. A benchmark, not a test: it asserts
# nothing.
#
#   (a) 16, then 100, accounts whose feeds ($HANGING_FEEDS each, 1 by default) are at names that
#       never answer (a name server of the benchmark's own, bench/lib/dns_peer.py) reload their
#       agendas, two clients each; a bystander's feed, at a name that answers at once, is read for
#       $BYSTANDER_PAGES (10) new weeks in a row: how many pages showed its event, the median and
#       slowest page, the server's threads, its resident memory and its lookup thread's processor
#       time a second meanwhile (and, before them, five weeks with nobody pressing).
#   (b) 8 accounts with ten feeds each on an ordinary HTTPS server (a certificate of its own that
#       the server does not trust, so that no read is kept and every reload shakes hands again)
#       reload their agendas, two clients each; wrk loads a bystander's agenda and home page, first
#       with nobody pressing; and, over 5 s without wrk, the server's processor time per handshake.
#   (c) With 1,024 descriptors, 24 accounts with ten feeds that never answer each open four weeks
#       of their agenda at once; then a bystander's agenda (its event shown? "O provedor não aceitou
#       a conexão." shown?), a new client's first answer, and the server's descriptors.
#   (d) $LARGE (60) accounts read one 7.9 MB feed each, all at once: resident memory before, at its
#       highest and once they are done; how many pages showed events, how many told the server's
#       being busy, and how long they all took.
#   (e) A mixed soak of $SOAK: wrk on a bystander's home and agenda, junk logins, and accounts
#       reading small and 1 MB feeds week after week; resident memory every 15 s.
#   (f) A person with 20 feeds, each answering in 1 to 3 s, opens five new weeks one after the
#       other: how many of the 20 each page showed, and how long it took; then the same with 20
#       feeds at names whose lookups answer in 1 to 3 s; and, first, with feeds that answer at once.
#   (g) Crowds of $CROWDS accounts (100, 200 and 400 by default), each speaking from a loopback
#       address of its own with ten feeds at names that never answer, two clients each opening new
#       weeks of its agenda without pause: "waiting" reads each page whole, "abandoning" closes each
#       request 50 ms after sending it and sends the next at once; and, as the control of the same
#       run, the same crowd with no feed. Beside each, a bystander (one feed, at a name that
#       answers at once) opens $CROWD_PAGES new weeks one after another: the p50 and p99 of her
#       pages and how many showed her event; then, once the crowd has gone, the server's
#       descriptors, its processor time in the 5 s after the crowd left and its resident memory.
#
#   (h) $NETWORKS accounts (800 by default), each on a network of its own (an IPv6 /32 its requests
#       name through the server's proxy, loopback), with ten feeds at names that never answer, one
#       client each opening new weeks of its agenda without pause, each page read whole; and, as the
#       control of the same run, the same crowd with no feed. A bystander (one feed, at a name that
#       answers at once) opens $CROWD_PAGES new weeks one after another as the crowd arrives (begun
#       with it), and again once it has come: the p50 and p99 of her pages and how many showed her
#       event, and what the crowd was answered.
#
#   bench/outbound.sh                          # 10 s per wrk run, a 3-minute soak
#   DURATION=20s SOAK=600 bench/outbound.sh
#   SECTIONS="c d" bench/outbound.sh           # some of the sections only
#   HANGING="100" SECTIONS=a bench/outbound.sh # only 100 accounts on names that never answer
#   HANGING=300 HANGING_FEEDS=10 BYSTANDER_PAGES=60 SECTIONS=a bench/outbound.sh
#   CROWDS="100 400" CROWD_PAGES=40 SECTIONS=g bench/outbound.sh
#   NETWORKS=800 CROWD_PAGES=40 SECTIONS=h bench/outbound.sh
set -euo pipefail

cd "$(dirname "$0")/.."
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-8}"
THREADS="${THREADS:-2}"
SOAK="${SOAK:-180}"
SECTIONS="${SECTIONS:-a b c d e f g h}"
HANGING="${HANGING:-16 100}"
HANGING_FEEDS="${HANGING_FEEDS:-1}"
BYSTANDER_PAGES="${BYSTANDER_PAGES:-10}"
LARGE="${LARGE:-60}"
CROWDS="${CROWDS:-100 200 400}"
CROWD_PAGES="${CROWD_PAGES:-20}"
CROWD_WARMUP="${CROWD_WARMUP:-5}"
NETWORKS="${NETWORKS:-800}"
BUILD="${BUILD:-build-release}"
# 32 zero bytes: the data key, so that this script can seal the feeds' addresses as the server does.
DATA_KEY="AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="

source "$(dirname "$0")/lib/serve.sh"
build_release tallyroom

base="$(mktemp -d)"
work=""
server_pid=""
helper_pids=()
load_pids=()
cleanup() {
  stop_load
  jobs -p | xargs -r kill 2>/dev/null || true
  stop_server
  for pid in "${helper_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$base"
}
trap cleanup EXIT

week() { date -d "2031-01-05 + $(($1 * 7)) days" +%F; }
cpu_seconds() { awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$server_pid/stat"; }
# The processor time of the server's lookup thread, in seconds.
lookup_seconds() {
  local task
  for task in /proc/"$server_pid"/task/*; do
    if [[ "$(cat "$task/comm" 2>/dev/null)" == lookup ]]; then
      awk '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / 100 }' "$task/stat"
      return
    fi
  done
  echo 0
}

# A fresh server for one scenario, with the extra settings.
# The junk logins name a client of their own in X-Forwarded-For, as clients behind a proxy would:
# the server believes it from loopback, its proxy here.
fresh_server() {
  stop_server
  stop_load
  work="$(mktemp -d -p "$base")"
  start_server TALLYROOM_DATA_KEY="$DATA_KEY" TALLYROOM_CALENDAR_ALLOW_PRIVATE=1 TALLYROOM_TRUSTED_PROXIES=127.0.0.1 "$@"
}

store_feeds() { /usr/bin/python3 "$(dirname "$0")/lib/store_feeds.py" "$work/data/tallyroom.sqlite" "$DATA_KEY" "$@"; }

# Keeps reading `session`'s agenda from `clients` clients, each a new week every time, until
# stop_load; `first` offsets the weeks so that no two accounts' windows meet.
reload() {
  local session="$1" clients="$2" first="$3" c
  for c in $(seq 1 "$clients"); do
    (n=$((first + c * 1000)); while :; do
      curl -s -o /dev/null -m 120 -H "Cookie: tr_session=$session" "$url/calendar?view=week&date=$(week "$n")" || true
      n=$((n + 1))
    done) &
    load_pids+=($!)
  done
}
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  load_pids=()
}

# The bystander: person 0 with the feed at $1; sets eva.
bystander() {
  local csrf
  read -r eva csrf < <(sign_up 0)
  [[ -n "${csrf:-}" ]] || exit 1
  store_feeds pessoa0@example.com "$1"
}

# The bystander's agenda for `count` new weeks from `first`, one after the other: pages that
# showed the feed's event, median and slowest page in seconds, and the problems shown.
bystander_weeks() {
  local first="$1" count="$2" i began took page shown=0 times=() problems=""
  for i in $(seq 0 $((count - 1))); do
    began="$(date +%s.%N)"
    page="$(curl -s -m 120 -H "Cookie: tr_session=$eva" "$url/calendar?view=week&date=$(week $((first + i)))")" || true
    took="$(seconds_since "$began")"
    times+=("$took")
    if grep -q "Ensaio do coral" <<<"$page"; then shown=$((shown + 1)); fi
    for text in "O provedor estourou o tempo." "O provedor não aceitou a conexão." "O servidor está ocupado agora." \
      "Não encontrei esse servidor."; do
      if grep -qF "$text" <<<"$page" && [[ "$problems" != *"$text"* ]]; then problems+=" \"$text\""; fi
    done
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v shown="$shown" -v n="$count" -v problems="$problems" '
    { t[NR] = $1 } END { printf "%d of %d pages showed the event; median %.2f s, slowest %.2f s;%s\n",
      shown, n, t[int((NR + 1) / 2)], t[NR], problems == "" ? " no problem shown" : " shown:" problems }'
}

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$base/key.pem" -out "$base/cert.pem" -subj /CN=127.0.0.1 \
  -days 1 2>/dev/null
PEER_STATUS="$base/peer.status" python3 "$(dirname "$0")/lib/outbound_peer.py" "$base/cert.pem" "$base/key.pem" \
  >"$base/peer.ports" &
helper_pids+=($!)
for _ in $(seq 1 600); do
  [[ -s "$base/peer.ports" ]] && break
  sleep 0.05
done
read -r http_port tls_port <"$base/peer.ports"
[[ -n "${tls_port:-}" ]] || { echo "bench: the feed peer did not start" >&2; exit 1; }
start_dns_peer "$base"
helper_pids+=("$dns_pid")
plain="http://127.0.0.1:$http_port"
handshakes() { cat "$base/peer.status" 2>/dev/null || echo 0; }
section() { [[ " $SECTIONS " == *" $1 "* ]]; }

echo "$(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)), $CONNECTIONS connections," \
  "$THREADS wrk threads, $DURATION per run"

# ---- (a) accounts whose names never answer ----
if section a; then
echo
echo "(a) a bystander's feed beside accounts whose feeds' names never answer"
fresh_server TALLYROOM_NAME_SERVERS="$dns"
bystander "http://wait0.eva.bench.test:$http_port/live/eva.ics"
echo "  nobody pressing: $(bystander_weeks 900 5)  threads $(threads)"
for accounts in $HANGING; do
  fresh_server TALLYROOM_NAME_SERVERS="$dns"
  bystander "http://wait0.eva.bench.test:$http_port/live/eva.ics"
  for i in $(seq 1 "$accounts"); do
    read -r session csrf < <(sign_up "$i")
    [[ -n "${csrf:-}" ]] || exit 1
    feeds=()
    for k in $(seq 1 "$HANGING_FEEDS"); do feeds+=("http://hang.k$k.n$i.bench.test:$http_port/live/$i-$k.ics"); done
    store_feeds "pessoa$i@example.com" "${feeds[@]}"
    reload "$session" 2 $((i * 10000))
  done
  sleep 8  # each account's first lookups have outlived their limit
  began="$(date +%s.%N)"
  spent="$(lookup_seconds)"
  weeks="$(bystander_weeks 0 "$BYSTANDER_PAGES")"
  spent="$(awk -v c="$(lookup_seconds)" -v c0="$spent" -v t="$(seconds_since "$began")" 'BEGIN { printf "%.2f", (c - c0) / t }')"
  echo "  $accounts accounts x $HANGING_FEEDS: $weeks  threads $(threads), resident $(rss_mb) MB," \
    "the lookup thread $spent s of processor a second"
  stop_load
done
fi

# ---- (b) accounts reloading feeds on an ordinary HTTPS server ----
if section b; then
fresh_server
bystander "$plain/live/eva.ics"
printf '\n(b) a bystander beside 8 accounts reloading ten HTTPS feeds each\n%-34s %9s %9s   %9s %9s   %8s\n' \
  "" agenda-p50 p99-ms home-p50 p99-ms threads
measure() {
  local row
  row="$(wrk_row "$eva" "/calendar?view=week&date=2031-01-05" /)"
  printf '%-34s %s%8s\n' "$1" "$row" "$(threads)"
}
measure "nobody pressing"
for i in $(seq 1 8); do
  read -r session csrf < <(sign_up "$i")
  [[ -n "${csrf:-}" ]] || exit 1
  feeds=()
  for k in $(seq 1 10); do feeds+=("https://127.0.0.1:$tls_port/live/$i-$k.ics"); done
  store_feeds "pessoa$i@example.com" "${feeds[@]}"
  reload "$session" 2 $((i * 10000))
done
sleep 2
shaken="$(handshakes)"
cpu="$(cpu_seconds)"
sleep 5
shaken=$(($(handshakes) - shaken))
spent="$(awk -v c="$(cpu_seconds)" -v c0="$cpu" 'BEGIN { printf "%.2f", c - c0 }')"
measure "8 accounts reloading, 2 clients each"
echo "  over 5 s without wrk: $shaken handshakes, the server's processor time $spent s," \
  "$(awk -v s="$spent" -v n="$shaken" 'BEGIN { printf "%.2f ms", n ? s * 1000 / n : 0 }') a handshake (its page's share included)"
stop_load
fi

# ---- (c) silent feeds with 1,024 descriptors ----
if section c; then
old_limit="$(ulimit -Sn)"
ulimit -Sn 1024
fresh_server
ulimit -Sn "$old_limit"
bystander "$plain/live/eva.ics"
sessions=()
for i in $(seq 1 24); do
  read -r session csrf < <(sign_up "$i")
  [[ -n "${csrf:-}" ]] || exit 1
  sessions+=("$session")
  feeds=()
  for k in $(seq 1 10); do feeds+=("$plain/silent/$i-$k.ics"); done
  store_feeds "pessoa$i@example.com" "${feeds[@]}"
done
for i in $(seq 1 24); do
  for w in 1 2 3 4; do
    curl -s -o /dev/null -m 120 -H "Cookie: tr_session=${sessions[$((i - 1))]}" \
      "$url/calendar?view=week&date=$(week $((i * 10 + w)))" &
    load_pids+=($!)
  done
done
waiting() { ss -Htn state established "( dport = :$http_port )" | wc -l; }
# Each account may have four transfers in flight: 96 in all, the rest waiting for their places.
for _ in $(seq 1 100); do
  (($(waiting) >= 90)) && break
  sleep 0.05
done
echo
echo "(c) 24 accounts opening four weeks of ten silent feeds each, 1,024 descriptors"
echo "  transfers to the silent feeds: $(waiting); the server's descriptors: $(descriptors)"
began="$(date +%s.%N)"
status="$(curl -s -o /dev/null -m 60 -w '%{http_code}' "$url/login")" || true
echo "  a new client's first answer: $status in $(seconds_since "$began") s"
echo "  the bystander: $(bystander_weeks 500 3)"
echo "  the server's descriptors afterwards: $(descriptors) (limit $(awk '/Max open files/ { print $4 }' "/proc/$server_pid/limits"))"
stop_load
fi

# ---- (d) $LARGE accounts reading one 7.9 MB feed each ----
if section d; then
fresh_server
sessions=()
for i in $(seq 1 "$LARGE"); do
  read -r session csrf < <(sign_up "$i")
  [[ -n "${csrf:-}" ]] || exit 1
  sessions+=("$session")
  store_feeds "pessoa$i@example.com" "$plain/big/$i.ics"
done
before="$(rss_mb)"
began="$(date +%s.%N)"
for i in $(seq 0 $((LARGE - 1))); do
  curl -s -m 300 -H "Cookie: tr_session=${sessions[$i]}" "$url/calendar?view=list&date=2019-06-02" \
    -o "$work/big-$i.html" &
  load_pids+=($!)
done
highest="$before"
while [[ -n "$(jobs -pr | grep -Fx -f <(printf '%s\n' "${load_pids[@]}") || true)" ]]; do
  highest="$(awk -v a="$highest" -v b="$(rss_mb)" 'BEGIN { print (b > a ? b : a) }')"
  sleep 0.2
done
took="$(seconds_since "$began")"
load_pids=()
shown=$({ grep -l "grande calendário" "$work"/big-*.html 2>/dev/null || true; } | wc -l)
busy=$({ grep -l "O servidor está ocupado agora." "$work"/big-*.html 2>/dev/null || true; } | wc -l)
sleep 2
echo
echo "(d) $LARGE accounts reading one 7.9 MB feed each, at once"
echo "  resident memory: before $before MB, highest $highest MB, after $(rss_mb) MB;" \
  "$shown of $LARGE pages showed events, $busy told the server busy, all in $took s"
fi

# ---- (e) a mixed soak ----
if section e; then
fresh_server
bystander "$plain/live/eva.ics"
cat >"$base/logins.lua" <<'EOF'
request = function()
  local body = "email=junk" .. math.random(1, 1000000000) .. "%40example.com&password=errada"
  local from = "10." .. math.random(0, 249) .. "." .. math.random(0, 249) .. "." .. math.random(0, 249)
  return wrk.format("POST", "/login", {["Content-Type"] = "application/x-www-form-urlencoded",
                                       ["X-Forwarded-For"] = from}, body)
end
EOF
for i in $(seq 1 12); do
  read -r session csrf < <(sign_up "$i")
  [[ -n "${csrf:-}" ]] || exit 1
  if ((i % 3 == 0)); then
    store_feeds "pessoa$i@example.com" "$plain/medium/$i.ics" "$plain/live/$i.ics"
  else
    store_feeds "pessoa$i@example.com" "$plain/live/$i-a.ics" "$plain/live/$i-b.ics"
  fi
  reload "$session" 1 $((i * 10000))
done
echo
echo "(e) a mixed soak of $SOAK s: resident memory (MB) every 15 s"
printf '  start %s' "$(rss_mb)"
wrk -t 2 -c 16 -d "${SOAK}s" -H "Cookie: tr_session=$eva" "$url/" >/dev/null 2>&1 &
load_pids+=($!)
wrk -t 2 -c 8 -d "${SOAK}s" -H "Cookie: tr_session=$eva" "$url/calendar?view=week&date=2031-01-05" >/dev/null 2>&1 &
load_pids+=($!)
wrk -t 1 -c 4 -d "${SOAK}s" -s "$base/logins.lua" "$url/login" >/dev/null 2>&1 &
load_pids+=($!)
for _ in $(seq 1 $((SOAK / 15))); do
  sleep 15
  printf ' %s' "$(rss_mb)"
done
stop_load
sleep 3
printf '; 3 s after the load %s\n' "$(rss_mb)"
fi

# ---- (f) a person with 20 feeds answering in 1 to 3 s ----
if section f; then
echo
echo "(f) a person with 20 feeds: events shown of 20 and the page's time, five new weeks one after the other"
# The person's agenda for five new weeks from `first`, one after the other: for each, the feeds
# without a warning and the page's time; then the problems shown.
person_weeks() {
  local first="$1" i began page warned problems=""
  for i in 0 1 2 3 4; do
    began="$(date +%s.%N)"
    page="$(curl -s -m 120 -H "Cookie: tr_session=$ana" "$url/calendar?view=week&date=$(week $((first + i)))")" || true
    warned="$({ grep -o 'class="calwarn"' <<<"$page" || true; } | wc -l)"
    printf ' %s in %s s;' "$((20 - warned))" "$(seconds_since "$began")"
    for text in "O provedor estourou o tempo." "O servidor está ocupado agora."; do
      if grep -qF "$text" <<<"$page" && [[ "$problems" != *"$text"* ]]; then problems+=" \"$text\""; fi
    done
  done
  echo "${problems:+ shown:$problems}"
}
for kind in control answers names; do
  fresh_server TALLYROOM_NAME_SERVERS="$dns"
  read -r ana csrf < <(sign_up 1)
  [[ -n "${csrf:-}" ]] || exit 1
  feeds=()
  for k in $(seq 1 20); do
    ms=$((1000 + k * 100))
    case "$kind" in
      control) feeds+=("$plain/live/$k.ics") ;;
      answers) feeds+=("$plain/late/$ms/$k.ics") ;;
      names) feeds+=("http://wait$ms.f$k.bench.test:$http_port/live/$k.ics") ;;
    esac
  done
  store_feeds pessoa1@example.com "${feeds[@]}"
  case "$kind" in
    control) printf '  %-30s' "answering at once:" ;;
    answers) printf '  %-30s' "answers in 1 to 3 s:" ;;
    names) printf '  %-30s' "names answering in 1 to 3 s:" ;;
  esac
  person_weeks 700
done
fi

# ---- (g) crowds of accounts waiting on, or abandoning, pages of names that never answer ----
if section g; then
echo
echo "(g) a bystander beside crowds of accounts x 10 feeds at names that never answer, two clients each"
# The crowds hold hundreds of connections: the server and the clients may open as many descriptors
# as the system lets them.
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
printf '  %-34s %8s %8s %7s   %s\n' "" p50-s p99-s shown "after the crowd left: descriptors, processor s in 5 s, resident MB"
crowd_pages() { python3 "$(dirname "$0")/lib/crowd_pages.py" "$@"; }
for accounts in $CROWDS; do
  for mode in waiting abandoning; do
    for feeds in 0 10; do
      fresh_server TALLYROOM_NAME_SERVERS="$dns"
      port="${url##*:}"
      /usr/bin/python3 "$(dirname "$0")/lib/crowd_pages.py" people "$work/data/tallyroom.sqlite" "$DATA_KEY" 1 \
        "$accounts" "$feeds" "http://hang.k{k}.n{i}.bench.test:$http_port/live/{i}-{k}.ics" >"$work/sessions"
      eva="$(/usr/bin/python3 "$(dirname "$0")/lib/crowd_pages.py" people "$work/data/tallyroom.sqlite" "$DATA_KEY" \
        0 1 1 "http://wait0.eva.bench.test:$http_port/live/eva.ics")"
      crowd_pages bystander "$port" "$eva" 1 0 "Ensaio do coral" >/dev/null
      python3 "$(dirname "$0")/lib/crowd_pages.py" crowd "$port" "$work/crowd.status" "${mode%ing}" 2 "$work/sessions" &
      crowd_pid=$!
      sleep "$CROWD_WARMUP"
      read -r p50 p99 shown < <(crowd_pages bystander "$port" "$eva" "$CROWD_PAGES" 100 "Ensaio do coral")
      kill "$crowd_pid" 2>/dev/null || true
      wait "$crowd_pid" 2>/dev/null || true
      sleep 1
      cpu="$(cpu_seconds)"
      sleep 5
      label="$accounts accounts, $mode"
      [[ "$feeds" == 0 ]] && label="$label, no feed"
      printf '  %-34s %8s %8s %4s/%-3s %8s %8s %8s\n' "$label" "$p50" "$p99" "$shown" "$CROWD_PAGES" "$(descriptors)" \
        "$(awk -v c="$(cpu_seconds)" -v c0="$cpu" 'BEGIN { printf "%.2f", c - c0 }')" "$(rss_mb)"
    done
  done
done
fi

# ---- (h) hanging accounts each on a network of its own ----
if section h; then
echo
echo "(h) a bystander beside $NETWORKS accounts on $NETWORKS networks (IPv6 /32s through the proxy) x 10 feeds" \
  "at names that never answer, one client each"
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
printf '  %-44s %8s %8s %7s   %s\n' "" p50-s p99-s shown "the crowd was answered"
for feeds in 0 10; do
  fresh_server TALLYROOM_NAME_SERVERS="$dns" TALLYROOM_TRUSTED_PROXIES=127.0.0.0/8
  port="${url##*:}"
  /usr/bin/python3 "$(dirname "$0")/lib/crowd_pages.py" people "$work/data/tallyroom.sqlite" "$DATA_KEY" 1 \
    "$NETWORKS" "$feeds" "http://hang.k{k}.n{i}.bench.test:$http_port/live/{i}-{k}.ics" >"$work/sessions"
  eva="$(/usr/bin/python3 "$(dirname "$0")/lib/crowd_pages.py" people "$work/data/tallyroom.sqlite" "$DATA_KEY" \
    0 1 1 "http://wait0.eva.bench.test:$http_port/live/eva.ics")"
  python3 "$(dirname "$0")/lib/crowd_pages.py" bystander "$port" "$eva" 1 0 "Ensaio do coral" >/dev/null
  python3 "$(dirname "$0")/lib/crowd_pages.py" crowd "$port" "$work/crowd.status" wait 1 "$work/sessions" \
    "2001:{i:x}::1" &
  crowd_pid=$!
  label="$([[ "$feeds" == 0 ]] && echo "no feed (the control)" || echo "10 hanging feeds each")"
  read -r p50 p99 shown < <(python3 "$(dirname "$0")/lib/crowd_pages.py" bystander "$port" "$eva" "$CROWD_PAGES" 100 \
    "Ensaio do coral")
  printf '  %-44s %8s %8s %4s/%-3s  %s\n' "$label, as it arrives" "$p50" "$p99" "$shown" "$CROWD_PAGES" \
    "$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(" ".join(f"{k}×{v}" for k, v in sorted(c.items())))' "$work/crowd.status" 2>/dev/null || true)"
  sleep "$CROWD_WARMUP"
  read -r p50 p99 shown < <(python3 "$(dirname "$0")/lib/crowd_pages.py" bystander "$port" "$eva" "$CROWD_PAGES" 200 \
    "Ensaio do coral")
  printf '  %-44s %8s %8s %4s/%-3s  %s\n' "$label, once it has come" "$p50" "$p99" "$shown" "$CROWD_PAGES" \
    "$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(" ".join(f"{k}×{v}" for k, v in sorted(c.items())))' "$work/crowd.status" 2>/dev/null || true)"
  kill "$crowd_pid" 2>/dev/null || true
  wait "$crowd_pid" 2>/dev/null || true
done
fi
