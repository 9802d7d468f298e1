# Sourced by the benchmark scripts.
#   build_release TARGET...  installs what the benchmarks need and, unless SKIP_BUILD=1, builds the
#                            targets optimised in $BUILD.
#   start_server [SETTING=VALUE...]  starts the server from $BUILD on a free loopback port with its
#                            data in $work/data and the extra TALLYROOM_ settings, waits for its
#                            address, and sets server_pid and url.
#   rss_mb [PID]             resident memory in MB, the server's by default.
#   home_csrf CURL-ARGS...   the form token of the home page fetched with those arguments.
#   to_ms LATENCY            milliseconds from a wrk latency such as "263.00us", "1.20ms" or "1.01s".
#   begin_work               makes the scratch directory $work; when the script exits, its jobs,
#                            the server and the feed peer end and $work is removed.
#   stop_server              SIGINT to the server, and waits for it to end.
#   threads, descriptors, maps  the server's threads, open descriptors and memory maps.
#   seconds_since T          seconds (two decimals) from T, a `date +%s.%N`, to now.
#   sign_up N                signs person N up from a loopback address of its own (127.77.x.y); prints
#                            "session csrf".
#   add_feed SESSION CSRF ADDRESS  adds the feed at ADDRESS for that person as the add form does.
#   start_feed_peer          starts bench/lib/feed_peer.py; sets peer_pid, peer_port and peer (its URL).
#   start_dns_peer DIR       starts bench/lib/dns_peer.py, whose names answer late, fail or never answer
#                            as their first label says; sets dns_pid and dns ("127.0.0.1:PORT", for
#                            TALLYROOM_NAME_SERVERS).
#   wrk_row SESSION PATH...  wrk loads each path in turn as that person ($THREADS, $CONNECTIONS,
#                            $DURATION); prints p50 and p99 in ms for each, wrk's errors to stderr.
start_server() {
  env TALLYROOM_BIND=127.0.0.1:0 TALLYROOM_DATA_DIR="$work/data" TALLYROOM_WORKER=0 "$@" \
    "$BUILD/tallyroom" serve >"$work/out.log" 2>"$work/err.log" &
  server_pid=$!
  url=""
  for _ in $(seq 1 400); do
    url="$(grep -o -m1 'Tallyroom em http://[0-9.:]*' "$work/out.log" 2>/dev/null | sed 's/^Tallyroom em //')" || true
    [[ -n "$url" ]] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/err.log" >&2; exit 1; }
    sleep 0.05
  done
  [[ -n "$url" ]] || { echo "bench: the server did not start" >&2; exit 1; }
}

seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/${1:-$server_pid}/status"; }

# The whole page is read before it is searched: a grep that stopped at its first match would cut
# curl off mid-page, which pipefail counts as a failure.
home_csrf() {
  local page
  page="$(curl -fsS "$@" "$url/")" || return 1
  grep -o 'name="csrf" value="[^"]*"' <<<"$page" | sed -n '1{s/.*value="//; s/"$//; p}'
}

build_release() {
  scripts/install-deps --bench
  if [[ "${SKIP_BUILD:-0}" != 1 ]]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYROOM_BENCH=ON >/dev/null
    cmake --build "$BUILD" --target "$@" >/dev/null
  fi
}

to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else printf "nan" }'
}

stop_server() {
  if [[ -n "${server_pid:-}" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}

threads() { awk '/^Threads:/ { print $2 }' "/proc/$server_pid/status"; }
descriptors() { find "/proc/$server_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
maps() { wc -l <"/proc/$server_pid/maps"; }

sign_up() {
  local jar="$work/jar-$1" csrf session
  curl -fsS -o /dev/null -c "$jar" --interface "127.77.$(($1 / 250)).$(($1 % 250 + 1))" \
    -d "email=pessoa$1%40example.com&name=Pessoa+$1&password=bench-password-123&timezone=America%2FSao_Paulo" \
    "$url/signup"
  session="$(awk '$6 == "tr_session" { print $7 }' "$jar")"
  csrf="$(home_csrf -H "Cookie: tr_session=$session")" || true
  [[ -n "$session" && -n "$csrf" ]] || { echo "bench: could not sign up person $1" >&2; exit 1; }
  echo "$session $csrf"
}

add_feed() {
  local status
  status="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: tr_session=$1" --data-urlencode "csrf=$2" \
    --data-urlencode "kind=ics" --data-urlencode "label=Feed" --data-urlencode "address=$3" \
    "$url/calendar/connections")"
  [[ "$status" == 303 ]] || { echo "bench: adding $3 answered $status" >&2; exit 1; }
}

start_feed_peer() {
  local ports
  ports="$(mktemp -p "$work")"
  python3 "$(dirname "${BASH_SOURCE[0]}")/feed_peer.py" >"$ports" &
  peer_pid=$!
  for _ in $(seq 1 400); do
    [[ -s "$ports" ]] && break
    sleep 0.05
  done
  peer_port="$(cat "$ports")"
  [[ -n "$peer_port" ]] || { echo "bench: the feed peer did not start" >&2; exit 1; }
  peer="http://127.0.0.1:$peer_port"
}

start_dns_peer() {
  local port="$1/dns.port"
  python3 "$(dirname "${BASH_SOURCE[0]}")/dns_peer.py" >"$port" &
  dns_pid=$!
  for _ in $(seq 1 400); do
    [[ -s "$port" ]] && break
    sleep 0.05
  done
  [[ -s "$port" ]] || { echo "bench: the name server did not start" >&2; exit 1; }
  dns="127.0.0.1:$(cat "$port")"
}

wrk_row() {
  local session="$1" out p50 p99 errors path
  shift
  for path in "$@"; do
    out="$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency -H "Cookie: tr_session=$session" "$url$path")"
    p50="$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")"
    p99="$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")"
    errors="$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | tr '\n' ';' || true)"
    printf '%9s %9s   ' "$p50" "$p99"
    [[ -z "$errors" ]] || echo "  $path: $errors" >&2
  done
}

begin_work() {
  work="$(mktemp -d)"
  server_pid=""
  peer_pid=""
  trap end_work EXIT
}

end_work() {
  jobs -p | xargs -r kill 2>/dev/null || true
  stop_server
  [[ -z "$peer_pid" ]] || kill "$peer_pid" 2>/dev/null || true
  rm -rf "$work"
}
