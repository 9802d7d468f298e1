#!/usr/bin/env bash
# Load benchmark of the HTTP server against nginx on the same machine, in one run.
#
# For each path, wrk first loads nginx serving a copy of assets/app.css as a static file, then our
# release server on the path, so that both see the same moment of the machine; the ratio is ours
# over nginx's, per round and the median of the rounds. Paths: /assets/app.css, /health and the
# home page of a signed-in user with 50 meetings (a session per wrk thread), alone and then beside
# another account that saves a note WRITES times a second (bench/lib/writer.py: each save a commit
# of that account; nginx is loaded alone, ours with the writer going, and the saves a second it
# made are printed beside each round). With BASELINE, each round loads a second server just after
# ours, prepared the same way on data of its own (BASELINE/tallyroom: an earlier build), against
# the same run of nginx: two builds compared at one moment of the machine. The servers listen on
# free loopback ports and write one access line per request to a file. The resident memory of our server is printed idle (just
# started), after the sign-up and after the load. A benchmark, not a test: it asserts nothing.
#
# Throughput says little once both servers saturate the processors they share with wrk: beside
# each ratio, each round prints the CPU each server spent per answer (the user and system time of
# its processes over the run, nginx's master and workers together, divided by the answers wrk
# counted) and nginx's over ours, the figure that holds on a busy machine: like the throughput
# ratio, 1 or more is nginx's cost or below.
#
#   bench/http.sh                          # 3 rounds of 10 s runs, 64 connections, 4 wrk threads
#   DURATION=30s CONNECTIONS=128 ROUNDS=5 bench/http.sh
#   PATHS="/ writer" bench/http.sh         # the rows named only (writer: the home beside the writer)
#   BASELINE=/tmp/old bench/http.sh        # each round loads /tmp/old/tallyroom too, just after ours
set -euo pipefail

cd "$(dirname "$0")/.."
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-4}"
ROUNDS="${ROUNDS:-3}"
BUILD="${BUILD:-build-release}"
PATHS="${PATHS:-/assets/app.css /health / writer}"
BASELINE="${BASELINE:-}"
WRITES="${WRITES:-50}"
MEETINGS=50

source "$(dirname "$0")/lib/serve.sh"
build_release tallyroom

work="$(mktemp -d)"
server_pid=""
nginx_pid=""
writer_pid=""
base_pid=""
# Sends SIGNAL to PID when it still runs, and waits for it (ends SIGNAL PID).
ends() {
  if [[ -n "$2" ]] && kill -0 "$2" 2>/dev/null; then
    kill "-$1" "$2" 2>/dev/null || true
    wait "$2" 2>/dev/null || true
  fi
}
cleanup() {
  ends INT "$base_pid"
  ends TERM "$writer_pid"
  ends INT "$server_pid"
  ends QUIT "$nginx_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nobody listens on right now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

hwm_mb() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# The user and system time, in clock ticks, of the processes given and their children (nginx's
# workers), as the kernel counts it for each (all its threads).
ticks=$(getconf CLK_TCK)
cpu_ticks() {
  local pid total=0 kids
  for pid in "$@"; do
    kids="$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)"
    for p in $pid $kids; do
      # Fields 14 and 15 of stat, counted after the command name, which may hold spaces.
      total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')))
    done
  done
  echo "$total"
}

# ---- nginx: the same file, its own configuration in the temporary directory, not a daemon ----
mkdir -p "$work/nginx/root/assets" "$work/nginx/tmp"
cp assets/app.css "$work/nginx/root/assets/app.css"
# nginx's workers drop to an unprivileged user when started as root: they must reach the file.
chmod 755 "$work" "$work/nginx" "$work/nginx/root" "$work/nginx/root/assets"
chmod 644 "$work/nginx/root/assets/app.css"
nginx_port="$(free_port)"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  types { text/css css; }
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/root;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.log" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port"

# ---- our server, and the baseline's when one is given ----
start_server
for _ in $(seq 1 400); do
  curl -fsS -o /dev/null "$nginx_url/assets/app.css" 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx/start.log" >&2; exit 1; }
  sleep 0.05
done
if [[ -n "$BASELINE" ]]; then
  # The baseline's server, started as start_server starts ours, with its own data.
  env TALLYROOM_BIND=127.0.0.1:0 TALLYROOM_DATA_DIR="$work/base-data" TALLYROOM_WORKER=0 \
    "$BASELINE/tallyroom" serve >"$work/base-out.log" 2>"$work/base-err.log" &
  base_pid=$!
  base_url=""
  for _ in $(seq 1 400); do
    base_url="$(grep -o -m1 'Tallyroom em http://[0-9.:]*' "$work/base-out.log" 2>/dev/null | sed 's/^Tallyroom em //')" || true
    [[ -n "$base_url" ]] && break
    kill -0 "$base_pid" 2>/dev/null || { cat "$work/base-err.log" >&2; exit 1; }
    sleep 0.05
  done
  [[ -n "$base_url" ]] || { echo "bench: the baseline's server did not start" >&2; exit 1; }
fi

idle_rss="$(rss_mb "$server_pid")"

# On the server at $url, through its own forms: a signed-in user with 50 meetings, whose home each
# wrk thread loads as a session of its own ($work/NAME-sessions.lua), and the writer's account and
# the draft whose notes it saves ($work/NAME-writer: session, form token, meeting).
prepare() {
  local name="$1" jar="$work/$1-cookies" writer_jar="$work/$1-writer-cookies" csrf session home_status
  local writer_csrf writer_meeting writer_session sessions=()
  curl -fsS -o /dev/null -c "$jar" \
    -d 'email=bench%40example.com&name=Bench&password=bench-password-123&timezone=America%2FSao_Paulo' "$url/signup"
  csrf="$(home_csrf -b "$jar")" || true
  [[ -n "$csrf" ]] || { echo "bench: could not sign in" >&2; exit 1; }
  for i in $(seq 1 "$MEETINGS"); do
    curl -fsS -o /dev/null -b "$jar" --data-urlencode "csrf=$csrf" --data-urlencode "title=Reunião de planejamento $i" \
      --data-urlencode "agenda=Orçamento, contratações e prazos do trimestre $i" "$url/meetings"
  done
  session="$(awk '$6 == "tr_session" { print $7 }' "$jar")"
  home_status="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: tr_session=$session" "$url/")"
  [[ "$home_status" == 200 ]] || { echo "bench: the home page answered $home_status" >&2; exit 1; }
  # The server runs at most 16 of one account's requests at once and tells the next to wait: the
  # home is mostly answered from memory, which runs none, and each wrk thread loads it as a session
  # of its own (the same person logged in once more).
  sessions=("$session")
  for _ in $(seq 2 "$THREADS"); do
    sessions+=("$(curl -fsS -o /dev/null -c - -d 'email=bench%40example.com&password=bench-password-123' "$url/login" |
      awk '$6 == "tr_session" { print $7 }')")
  done
  {
    printf 'local sessions = {'
    printf '"%s", ' "${sessions[@]}"
    printf '}\n'
    cat <<'LUA'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("session", sessions[(threads - 1) % #sessions + 1])
end
function init(args)
  wrk.headers["Cookie"] = "tr_session=" .. session
end
LUA
  } >"$work/$name-sessions.lua"

  curl -fsS -o /dev/null -c "$writer_jar" \
    -d 'email=writer%40example.com&name=Writer&password=writer-password-123&timezone=America%2FSao_Paulo' "$url/signup"
  writer_csrf="$(home_csrf -b "$writer_jar")" || true
  writer_meeting="$(curl -fsS -o /dev/null -w '%{redirect_url}' -b "$writer_jar" --data-urlencode "csrf=$writer_csrf" \
    --data-urlencode "title=Notas ao vivo" "$url/meetings" | sed -n 's#.*/meetings/\([0-9a-f-]*\)?.*#\1#p')"
  writer_session="$(awk '$6 == "tr_session" { print $7 }' "$writer_jar")"
  [[ -n "$writer_meeting" && -n "$writer_session" ]] || { echo "bench: could not set up the writer" >&2; exit 1; }
  echo "$writer_session $writer_csrf $writer_meeting" >"$work/$name-writer"
}
ours_url="$url"
prepare ours
if [[ -n "$BASELINE" ]]; then
  url="$base_url"
  prepare base
  url="$ours_url"
fi

# Starts the writer against the server at URL with the account prepared as NAME (start_writer URL
# NAME), and stops it and sets writes: the saves a second it made, and any that failed.
start_writer() {
  local session csrf meeting
  read -r session csrf meeting <"$work/$2-writer"
  python3 bench/lib/writer.py "$1" "$session" "$csrf" "$meeting" "$WRITES" "$work/writes" &
  writer_pid=$!
}
stop_writer() {
  ends TERM "$writer_pid"
  writer_pid=""
  writes="$(awk '{ printf "%.1f saves/s", $1 / $3; if ($2 > 0) printf ", %d failed", $2 }' "$work/writes")"
}

setup_rss="$(rss_mb "$server_pid")"

# Runs wrk against the server whose process is PID and sets rps, p50, p99 (ms), errors and us
# (the server's CPU per answer in microseconds).
load() {
  local out pid="$1" before after answers
  shift
  before="$(cpu_ticks "$pid")"
  out="$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency "$@")"
  after="$(cpu_ticks "$pid")"
  answers="$(awk '/requests in/ { print $1 }' <<<"$out")"
  us="$(awk -v t="$((after - before))" -v hz="$ticks" -v n="$answers" 'BEGIN { printf "%.1f", (n > 0 ? t / hz * 1e6 / n : 0) }')"
  rps="$(awk '/^Requests\/sec/ { printf "%.0f", $2 }' <<<"$out")"
  p50="$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")"
  p99="$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")"
  errors="$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | tr '\n' ';' || true)"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "$(nproc) processors (load average $(cut -d' ' -f1-3 /proc/loadavg)), $CONNECTIONS connections," \
  "$THREADS wrk threads, $DURATION per run, $ROUNDS rounds; nginx $nginx_url ($(wc -w <"/proc/$nginx_pid/task/$nginx_pid/children") workers), tallyroom $url"
echo "cpu-us: the server's user and system time per answer; cpu-ratio: nginx's over ours (1 or more: nginx's cost or below)"
printf '\n%-16s %5s %12s %9s %9s %8s   %12s %9s %9s %8s   %7s %9s\n' path round nginx-req/s p50-ms p99-ms cpu-us \
  tallyroom-req/s p50-ms p99-ms cpu-us ratio cpu-ratio
# Loads PATH on the server whose process is PID at URL, prepared as NAME (row PID URL NAME PATH),
# the writer going beside it for the row "writer"; sets label and writes besides what load sets.
row() {
  local pid="$1" at="$2" name="$3" path="$4"
  writes=""
  if [[ "$path" == / ]]; then
    load "$pid" -s "$work/$name-sessions.lua" "$at/"
    label="/ (signed in)"
  elif [[ "$path" == writer ]]; then
    start_writer "$at" "$name"
    load "$pid" -s "$work/$name-sessions.lua" "$at/"
    stop_writer
    label="/ beside writer"
  else
    load "$pid" "$at$path"
    label="$path"
  fi
}

# Prints a server's row of a round against nginx's, and keeps its ratios in ratios_NAME and
# cpu_NAME.
print_row() {
  local name="$1" shown="$2"
  ratio="$(awk -v a="$rps" -v b="$n_rps" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
  cpu_ratio="$(awk -v a="$us" -v b="$n_us" 'BEGIN { printf "%.3f", (a > 0 ? b / a : 0) }')"
  eval "ratios_$name+=(\"\$ratio\")"
  eval "cpu_$name+=(\"\$cpu_ratio\")"
  printf '%-16s %5s %12s %9s %9s %8s   %12s %9s %9s %8s   %7s %9s\n' "$shown" "$round" "$n_rps" "$n_p50" "$n_p99" "$n_us" \
    "$rps" "$p50" "$p99" "$us" "$ratio" "$cpu_ratio"
  [[ -z "$errors" ]] || echo "  $name: $errors"
  [[ -z "$writes" ]] || echo "  the writer: $writes"
}

for path in $PATHS; do
  ratios_ours=()
  cpu_ours=()
  ratios_base=()
  cpu_base=()
  for round in $(seq 1 "$ROUNDS"); do
    # nginx and ours in turn (and the baseline after), so that each ratio compares one moment of
    # the machine.
    load "$nginx_pid" "$nginx_url/assets/app.css"
    n_rps=$rps n_p50=$p50 n_p99=$p99 n_err=$errors n_us=$us
    [[ -z "$n_err" ]] || echo "  nginx: $n_err"
    row "$server_pid" "$url" ours "$path"
    print_row ours "$label"
    if [[ -n "$BASELINE" ]]; then
      row "$base_pid" "$base_url" base "$path"
      print_row base "  baseline"
    fi
  done
  echo "$label: median of $ROUNDS rounds: ratio to nginx $(printf '%s\n' "${ratios_ours[@]}" | median)," \
    "nginx's CPU per answer over ours $(printf '%s\n' "${cpu_ours[@]}" | median)"
  if [[ -n "$BASELINE" ]]; then
    echo "  baseline: median ratio to nginx $(printf '%s\n' "${ratios_base[@]}" | median)," \
      "nginx's CPU per answer over the baseline's $(printf '%s\n' "${cpu_base[@]}" | median)"
  fi
done

echo
echo "tallyroom resident memory: idle ${idle_rss} MB; after the sign-up and the meetings ${setup_rss} MB;" \
  "after the load $(rss_mb "$server_pid") MB (peak $(hwm_mb "$server_pid") MB)"
