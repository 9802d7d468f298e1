#!/usr/bin/env bash
# A person's pages and logins beside crowds from many addresses, on a server of 1,024 descriptors.
#
# The script runs itself again in a user and network namespace of its own (unshare), where
# 10.77.0.0/16 and every /48 of fd77::/32 are local: clients send from any address of them, and the
# server (listening on [::], remote access on) sees each as a client of its own, an IPv6 one by its
# /64. Nothing of the machine changes; the namespace ends with the script.
#
# Before each crowd a new person signs up (from 10.77.200.N), so her browser holds the device
# cookie of that login. Beside the crowd she opens her home page and /health ROUNDS times, and
# LOGINS times logs in with the device cookie and from a new device (no cookie, a new address each
# time: each login counts a try of her e-mail, 8 in 10 minutes); the script prints, for each,
# the answers and the p50, p99 and longest seconds. The crowds, one after another:
#   - junk logins from 400 IPv4 addresses, 4 keep-alive connections each posting two at a time
#     without pause (no account needed);
#   - the same from 400 addresses of one IPv6 /64;
#   - 2,000 connections of one account's agenda at once (one address), whose calendar feed never
#     answers, each waiting for its answer;
#   - junk logins paced at PACE posts a second in all, each address within its own limits, from
#     2,000 IPv4 addresses (eight /24s), and from 2,000 /64s of one IPv6 /48; and paced at
#     PACE_48 a second from 2,700 /64s of another /48;
#   - a churn of junk logins from each of CHURNS IPv6 /48s (70, 200 and 1,100, all of fd77::/32,
#     one tunnel broker's as it were: more than the hashing room's places), each /48 sending its next
#     (a new e-mail, from a fresh /64 of it) as soon as its last is answered;
#   - 40 free accounts, each with the 8 device cookies of its own logins, every cookie posting wrong
#     passwords to its account without pause;
#   - 40 sessions of one account (made with its device cookies) from four addresses, 16 agenda pages
#     each at once on a feed that never answers;
#   - an office of OFFICE people (new accounts, each with one to five feeds that answer in 2 s)
#     loading a week of their agendas at once: each from a /24 of her own (the control), then all
#     behind one /24, then behind one /48; beside them, an abuser of that /24 (an account with five
#     feeds that never answer) holding 16 of its agenda pages while her neighbour (.201 of the /24)
#     opens NEIGHBOUR pages one after another, and, as the control, a person of another /24; then the
#     office behind the /24 again, beside the abuser.
# Beside the later crowds, and once with no crowd (the control), besides her rounds, NEWCOMERS new
# people log in one after another (each from an address of its own, for an e-mail without an
# account: a 422 is a login checked), and RETURNING people signed up just before (a new set for
# each crowd, so that no device's tries run out) log in with their device cookies.
# For each crowd it prints what the crowd was answered, by status ("closed": a connection ended
# without an answer: one let go for a newcomer between two of its requests, before its next came).
# The server's resident memory is printed idle at start and idle after each crowd (a few seconds
# after it left). Last, a burst of BURST connections, each sending a whole request at once, with
# SIGINT 0.3 s into it: what they were answered ("none": closed without a byte). A benchmark, not
# a test: it asserts nothing.
#
#   bench/bystanders.sh                   # 15 s of each flood before the person's 10 rounds
#   WARMUP=5 ROUNDS=5 LOGINS=2 bench/bystanders.sh
#   SECTIONS="offices churns" CHURNS=1100 bench/bystanders.sh   # some of the crowds only
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD="${BUILD:-build-release}"
WARMUP="${WARMUP:-15}"
ROUNDS="${ROUNDS:-10}"
LOGINS="${LOGINS:-3}"
ADDRESSES="${ADDRESSES:-400}"
PER_ADDRESS="${PER_ADDRESS:-4}"
PAGES="${PAGES:-2000}"
PACE="${PACE:-120}"
PACE_48="${PACE_48:-60}"
CHURNS="${CHURNS:-70 200 1100}"
NEWCOMERS="${NEWCOMERS:-20}"
RETURNING="${RETURNING:-20}"
BURST="${BURST:-3000}"
OFFICE="${OFFICE:-50}"
NEIGHBOUR="${NEIGHBOUR:-110}"
SECTIONS="${SECTIONS:-floods pages paced churns cookies sessions offices burst}"
section() { [[ " $SECTIONS " == *" $1 "* ]]; }

if [[ -z "${BYSTANDERS_NAMESPACE:-}" ]]; then
  source "$(dirname "$0")/lib/serve.sh"
  build_release tallyroom
  exec unshare --user --map-root-user --net env BYSTANDERS_NAMESPACE=1 SKIP_BUILD=1 "$0" "$@"
fi

# ---- in the namespace: loopback up, the two prefixes local ----
ip link set lo up
sysctl -qw net.ipv6.ip_nonlocal_bind=1
ip addr add fd77::1/64 dev lo nodad
ip route add local 10.77.0.0/16 dev lo table local
ip -6 route add local fd77::/32 dev lo table local
# The clients hold thousands of connections; the server is given its own limit below.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

source "$(dirname "$0")/lib/serve.sh"
begin_work
clients="$(dirname "$0")/lib/bystanders.py"
DATA_KEY="$(head -c 32 /dev/urandom | base64)"

start_feed_peer
(
  ulimit -n 1024
  exec env TALLYROOM_BIND='[::]:0' TALLYROOM_ALLOW_REMOTE=1 TALLYROOM_DATA_DIR="$work/data" TALLYROOM_WORKER=0 \
    TALLYROOM_DATA_KEY="$DATA_KEY" TALLYROOM_CALENDAR_ALLOW_PRIVATE=1 TALLYROOM_CALENDAR_TIMEOUT_MS=120000 \
    TALLYROOM_LOG=warn "$BUILD/tallyroom" serve >"$work/out.log" 2>"$work/err.log"
) &
server_pid=$!
port=""
for _ in $(seq 1 400); do
  port="$(grep -o -m1 'Tallyroom em http://\[::\]:[0-9]*' "$work/out.log" 2>/dev/null | sed 's/.*://')" || true
  [[ -n "$port" ]] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/err.log" >&2; exit 1; }
  sleep 0.05
done
[[ -n "$port" ]] || { echo "bench: the server did not start" >&2; exit 1; }
url="http://10.77.0.1:$port"

# Signs up EMAIL from ADDRESS (IPv4 or IPv6, to the server's address of its family); prints
# "session device".
sign_up_from() {
  local jar="$work/jar-$2" to="$url"
  [[ "$2" != *:* ]] || to="http://[fd77::1]:$port"
  curl -fsS -o /dev/null -c "$jar" --interface "$2" \
    --data-urlencode "email=$1" --data-urlencode "name=Pessoa" --data-urlencode "password=bench-password-123" \
    --data-urlencode "timezone=America/Sao_Paulo" "$to/signup"
  echo "$(awk '$6 == "tr_session" { print $7 }' "$jar") $(awk '$6 == "tr_device" { print $7 }' "$jar")"
}

idle_before="$(rss_mb)"
read -r eve _ < <(sign_up_from eve@example.com 10.77.201.1)
[[ -n "$eve" ]] || { echo "bench: could not sign up" >&2; exit 1; }
eve_csrf="$(home_csrf --interface 10.77.201.1 -H "Cookie: tr_session=$eve")"
add_feed "$eve" "$eve_csrf" "$peer/quiet/eve.ics"

# A new person N signs up now, from 10.77.200.N.
people=0
new_person() {
  people=$((people + 1))
  read -r session device < <(sign_up_from "pessoa$people@example.com" "10.77.200.$people")
  [[ -n "$device" ]] || { echo "bench: could not sign up person $people" >&2; exit 1; }
}

# The latest person's rounds: one line per kind of request.
person() {
  python3 "$clients" person "$port" "10.77.200.$people" "$session" "pessoa$people@example.com" bench-password-123 \
    "$device" "$ROUNDS" "$LOGINS"
}

# What a crowd's status file says, as "status×count …".
crowd_says() { python3 "$clients" says "$1"; }

# Waits until the server has been quiet a while, then prints its resident memory.
idle_rss() {
  sleep 4
  rss_mb
}

echo "$(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)); tallyroom on [::]:$port, 1,024 descriptors" \
  "(connections: what a quarter and the descriptors held at start leave, shared by where each comes from)"
echo "resident memory idle at start: $idle_before MB"
# The returning people of the next crowd (or of the control), signed up now: each keeps the device
# cookie of its sign-up.
returning_sets=0
returning_people() {
  returning_sets=$((returning_sets + 1))
  : >"$work/returning"
  for i in $(seq 1 "$RETURNING"); do
    read -r _ cookie < <(sign_up_from "volta$returning_sets-$i@example.com" "10.77.$((229 + returning_sets)).$i")
    echo "10.77.$((229 + returning_sets)).$i volta$returning_sets-$i@example.com bench-password-123 $cookie" \
      >>"$work/returning"
  done
}

# The logins of new people and of returning ones, beside a crowd or not.
crowds=0
others_log_in() {
  echo "    new people's logins:       $(python3 "$clients" newcomers "$port" "$NEWCOMERS" "10.77.$((220 + crowds)).")"
  echo "    returning people's logins: $(python3 "$clients" returning "$port" "$work/returning")"
}

echo
echo "nobody else:"
new_person
returning_people
person
others_log_in

flood() {
  local label="$1" status="$work/$2.status"
  shift 2
  new_person
  python3 "$clients" junk "$port" "$status" "$PER_ADDRESS" "$@" &
  local pid=$!
  sleep "$WARMUP"
  echo
  echo "beside $label:"
  person
  echo "    the crowd was answered: $(crowd_says "$status")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "    resident memory idle after it: $(idle_rss) MB"
}

if section floods; then
v4=()
for i in $(seq 0 $((ADDRESSES - 1))); do v4+=("10.77.$((1 + i / 250)).$((1 + i % 250))"); done
flood "junk logins from $ADDRESSES IPv4 addresses × $PER_ADDRESS connections" v4 "${v4[@]}"
v6=()
for i in $(seq 0 $((ADDRESSES - 1))); do v6+=("$(printf 'fd77::%x' $((i + 2)))"); done
flood "junk logins from $ADDRESSES addresses of one IPv6 /64 × $PER_ADDRESS connections" v6 "${v6[@]}"
fi

if section pages; then
new_person
python3 "$clients" pages "$port" "$work/pages.status" "$eve" "/calendar?view=week" "$PAGES" 10.77.202.1 &
pages_pid=$!
sleep "$WARMUP"
echo
echo "beside $PAGES connections of one account's agenda on a silent feed:"
person
echo "    the crowd was answered: $(crowd_says "$work/pages.status")"
kill "$pages_pid" 2>/dev/null || true
wait "$pages_pid" 2>/dev/null || true
echo "    resident memory idle after it: $(idle_rss) MB (peak $(awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$server_pid/status") MB)"
fi

crowd_beside() {
  local label="$1" status="$2"
  shift 2
  crowds=$((crowds + 1))
  new_person
  returning_people
  "$@" &
  local pid=$!
  sleep "$WARMUP"
  echo
  echo "beside $label:"
  person
  others_log_in
  echo "    the crowd was answered: $(crowd_says "$status")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "    resident memory idle after it: $(idle_rss) MB"
}

if section paced; then
v4_2000=()
for i in $(seq 0 1999); do v4_2000+=("10.77.$((1 + i / 250)).$((1 + i % 250))"); done
crowd_beside "junk logins paced at $PACE a second from 2,000 IPv4 addresses" "$work/paced-v4.status" \
  python3 "$clients" paced "$port" "$work/paced-v4.status" "$PACE" "${v4_2000[@]}"
v6_2000=()
for i in $(seq 1 2000); do v6_2000+=("$(printf 'fd77:0:0:%x::1' "$i")"); done
crowd_beside "junk logins paced at $PACE a second from 2,000 /64s of one IPv6 /48" "$work/paced-v6.status" \
  python3 "$clients" paced "$port" "$work/paced-v6.status" "$PACE" "${v6_2000[@]}"
v6_2700=()
for i in $(seq 1 2700); do v6_2700+=("$(printf 'fd77:0:48:%x::1' "$i")"); done
crowd_beside "junk logins paced at $PACE_48 a second from 2,700 /64s of one IPv6 /48" "$work/paced-48.status" \
  python3 "$clients" paced "$port" "$work/paced-48.status" "$PACE_48" "${v6_2700[@]}"
fi
if section churns; then
for networks in $CHURNS; do
  crowd_beside "a churn of junk logins from $networks IPv6 /48s of one /32, each sending its next once its last is answered" \
    "$work/churn-$networks.status" python3 "$clients" churn "$port" "$work/churn-$networks.status" "$networks"
done
fi

if section cookies; then
# Free accounts, each signed up from an address of its own and logged in from it until it holds
# eight device cookies (its sign-up's and seven more; the e-mail's tries of the window).
: >"$work/cookies"
for a in $(seq 1 40); do
  read -r _ cookie < <(sign_up_from "livre$a@example.com" "10.77.240.$a")
  echo "10.77.240.$a livre$a@example.com $cookie" >>"$work/cookies"
  for _ in $(seq 1 7); do
    jar="$work/jar-livre-$a"
    curl -s -o /dev/null -c "$jar" --interface "10.77.240.$a" --data-urlencode "email=livre$a@example.com" \
      --data-urlencode "password=bench-password-123" "$url/login"
    echo "10.77.240.$a livre$a@example.com $(awk '$6 == "tr_device" { print $7 }' "$jar")" >>"$work/cookies"
  done
done
crowd_beside "40 free accounts' 320 device cookies posting wrong passwords to their own e-mails" \
  "$work/cookies.status" python3 "$clients" cookies "$port" "$work/cookies.status" 1 "$work/cookies"
fi

if section sessions; then
# One account's sessions: its sign-up's, then logins with its device cookie (eight a cookie) and
# without (each a new cookie), from four addresses.
read -r first device < <(sign_up_from crowd@example.com 10.77.250.1)
crowd_csrf="$(home_csrf --interface 10.77.250.1 -H "Cookie: tr_session=$first")"
add_feed "$first" "$crowd_csrf" "$peer/quiet/crowd.ics"
sessions=("$first")
log_in_crowd() {  # ADDRESS [COOKIE]: prints "session device"
  local jar="$work/jar-crowd-$RANDOM" with=()
  [[ -z "${2:-}" ]] || with=(-H "Cookie: tr_device=$2")
  curl -s -o /dev/null -c "$jar" "${with[@]}" --interface "$1" \
    --data-urlencode "email=crowd@example.com" --data-urlencode "password=bench-password-123" "$url/login"
  echo "$(awk '$6 == "tr_session" { print $7 }' "$jar") $(awk '$6 == "tr_device" { print $7 }' "$jar")"
}
cookies_of_crowd=("$device")
for i in 1 2 3 4; do
  read -r s d < <(log_in_crowd "10.77.251.$i")
  [[ -n "$s" ]] && sessions+=("$s") && cookies_of_crowd+=("$d")
done
for d in "${cookies_of_crowd[@]}"; do
  for _ in $(seq 1 7); do
    ((${#sessions[@]} >= 40)) && break
    read -r s _ < <(log_in_crowd 10.77.251.9 "$d")
    [[ -n "$s" ]] && sessions+=("$s")
  done
done
four_addresses() {
  trap 'kill $(jobs -p) 2>/dev/null' TERM
  for q in 0 1 2 3; do
    python3 "$clients" pages "$port" "$work/sessions-$q.status" "$(IFS=,; echo "${sessions[*]:$((q * 10)):10}")" \
      "/calendar?view=week" 16 "10.77.252.$((q + 1))" &
  done
  wait
}
crowd_beside "${#sessions[@]} sessions of one account × 16 agenda pages on a silent feed, from 4 addresses" \
  "$work/sessions-0.status" four_addresses
echo "    (the first address's share; the others alike: $(for q in 1 2 3; do crowd_says "$work/sessions-$q.status"; done | tr '\n' ';'))"
fi

if section offices; then
# OFFICE new people, signed up now, each with one to five feeds that answer in 2 s, written to FILE
# as "ADDRESS SESSION": each from a /24 of her own (KIND control), from one /24 (v4) or from one
# /48 (v6).
offices=0
office() {
  local file="$1" kind="$2" i address session feeds k
  offices=$((offices + 1))
  : >"$file"
  for i in $(seq 1 "$OFFICE"); do
    case "$kind" in
      control) address="10.77.$((100 + i)).1" ;;
      v4) address="10.77.50.$i" ;;
      v6) address="$(printf 'fd77:0:50:%x::1' "$i")" ;;
    esac
    read -r session _ < <(sign_up_from "office$offices-$i@example.com" "$address")
    [[ -n "$session" ]] || { echo "bench: could not sign up office person $i" >&2; exit 1; }
    feeds=()
    for k in $(seq 1 $((1 + (i - 1) % 5))); do feeds+=("$peer/late/office$offices-$i-$k.ics"); done
    /usr/bin/python3 "$(dirname "$0")/lib/store_feeds.py" "$work/data/tallyroom.sqlite" "$DATA_KEY" \
      "office$offices-$i@example.com" "${feeds[@]}"
    echo "$address $session" >>"$file"
  done
}
weeks=0
office_loads() {  # FILE: a new week of each agenda, all at once
  weeks=$((weeks + 1))
  python3 "$clients" office "$port" "$1" "/calendar?view=week&date=$(date -d "2031-03-02 + $((weeks * 7)) days" +%F)"
}
office "$work/office-control" control
office "$work/office-v4" v4
office "$work/office-v6" v6
echo
echo "an office of $OFFICE people, each with 1 to 5 feeds answering in 2 s, loading a week of their agendas at once:"
printf '    %-44s %s\n' "each from a /24 of her own (the control):" "$(office_loads "$work/office-control")"
printf '    %-44s %s\n' "all behind one /24:" "$(office_loads "$work/office-v4")"
printf '    %-44s %s\n' "all behind one /48:" "$(office_loads "$work/office-v6")"
# The abuser: a free account of the office's /24 with five feeds that never answer, 16 of its
# agenda pages at once.
read -r abuser _ < <(sign_up_from abuser@example.com 10.77.50.200)
/usr/bin/python3 "$(dirname "$0")/lib/store_feeds.py" "$work/data/tallyroom.sqlite" "$DATA_KEY" abuser@example.com \
  "$peer/never/abuser-1.ics" "$peer/never/abuser-2.ics" "$peer/never/abuser-3.ics" "$peer/never/abuser-4.ics" \
  "$peer/never/abuser-5.ics"
read -r neighbour _ < <(sign_up_from neighbour@example.com 10.77.50.201)
read -r elsewhere _ < <(sign_up_from elsewhere@example.com 10.77.51.201)
python3 "$clients" pages "$port" "$work/abuser.status" "$abuser" "/calendar?view=week" 16 10.77.50.200 &
abuser_pid=$!
sleep 3
echo "beside an abuser of the /24 holding 16 agenda pages on five feeds that never answer ($(crowd_says "$work/abuser.status")):"
printf '    %-44s %s\n' "her neighbour in the /24, $NEIGHBOUR pages:" \
  "$(python3 "$clients" neighbour "$port" 10.77.50.201 "$neighbour" "$NEIGHBOUR")"
printf '    %-44s %s\n' "a person of another /24 (the control):" \
  "$(python3 "$clients" neighbour "$port" 10.77.51.201 "$elsewhere" "$NEIGHBOUR")"
printf '    %-44s %s\n' "the office behind the /24, at once:" "$(office_loads "$work/office-v4")"
printf '    %-44s %s\n' "the office of /24s of their own (the control):" "$(office_loads "$work/office-control")"
echo "    the abuser's pages were answered: $(crowd_says "$work/abuser.status")"
kill "$abuser_pid" 2>/dev/null || true
wait "$abuser_pid" 2>/dev/null || true
fi

if section burst; then

echo
burst_from=()
for i in $(seq 1 12); do burst_from+=("10.77.253.$i"); done
echo "a burst of $BURST connections, each with its whole request, SIGINT 0.3 s into it:"
echo "    answered: $(python3 "$clients" burst "$port" "$BURST" "$server_pid" 0.3 "${burst_from[@]}")"
wait "$server_pid" 2>/dev/null || true
server_pid=""
fi
