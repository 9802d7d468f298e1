#!/usr/bin/env bash
# Load benchmark of the HTTP server against nginx on the same machine, in one run.
#
# For each path, wrk first loads nginx serving a copy of assets/app.css as a static file, then our
# release server on the path, so that both see the same moment of the machine; the ratio is ours
# over nginx's, per round and the median of the rounds. Paths: /assets/app.css, /health and the
# home page of a signed-in user with 50 meetings (a session per wrk thread). Both servers listen
# on free loopback ports and write one access line per request to a file. The resident memory of
# our server is printed idle (just started), after the sign-up and after the load. A benchmark,
# not a test: it asserts nothing.
#
#   bench/http.sh                          # 3 rounds of 10 s runs, 64 connections, 4 wrk threads
#   DURATION=30s CONNECTIONS=128 ROUNDS=5 bench/http.sh
set -euo pipefail

cd "$(dirname "$0")/.."
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-4}"
ROUNDS="${ROUNDS:-3}"
BUILD="${BUILD:-build-release}"
MEETINGS=50

source "$(dirname "$0")/lib/serve.sh"
build_release tallyroom

work="$(mktemp -d)"
server_pid=""
nginx_pid=""
cleanup() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [[ -n "$nginx_pid" ]] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nobody listens on right now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

hwm_mb() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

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

# ---- our server ----
start_server
for _ in $(seq 1 400); do
  curl -fsS -o /dev/null "$nginx_url/assets/app.css" 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx/start.log" >&2; exit 1; }
  sleep 0.05
done

idle_rss="$(rss_mb "$server_pid")"

# A signed-in user with 50 meetings, made through the server's own forms.
jar="$work/cookies"
curl -fsS -o /dev/null -c "$jar" -d 'email=bench%40example.com&name=Bench&password=bench-password-123&timezone=America%2FSao_Paulo' \
  "$url/signup"
csrf="$(home_csrf -b "$jar")" || true
[[ -n "$csrf" ]] || { echo "bench: could not sign in" >&2; exit 1; }
for i in $(seq 1 "$MEETINGS"); do
  curl -fsS -o /dev/null -b "$jar" --data-urlencode "csrf=$csrf" --data-urlencode "title=Reunião de planejamento $i" \
    --data-urlencode "agenda=Orçamento, contratações e prazos do trimestre $i" "$url/meetings"
done
session="$(awk '$6 == "tr_session" { print $7 }' "$jar")"
home_status="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: tr_session=$session" "$url/")"
[[ "$home_status" == 200 ]] || { echo "bench: the home page answered $home_status" >&2; exit 1; }
# The server runs at most 16 of one session's requests at once and tells the next to wait: each
# wrk thread loads the home page as a session of its own (the same person logged in once more), so
# that CONNECTIONS / THREADS up to 16 are all served.
sessions=("$session")
for _ in $(seq 2 "$THREADS"); do
  sessions+=("$(curl -fsS -o /dev/null -c - -d 'email=bench%40example.com&password=bench-password-123' "$url/login" |
    awk '$6 == "tr_session" { print $7 }')")
done
{
  printf 'local sessions = {'
  printf '"%s", ' "${sessions[@]}"
  printf '}\n'
  cat <<'EOF'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("session", sessions[(threads - 1) % #sessions + 1])
end
function init(args)
  wrk.headers["Cookie"] = "tr_session=" .. session
end
EOF
} >"$work/sessions.lua"

setup_rss="$(rss_mb "$server_pid")"

# Runs wrk and sets rps, p50, p99 (ms) and errors.
load() {
  local out
  out="$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency "$@")"
  rps="$(awk '/^Requests\/sec/ { printf "%.0f", $2 }' <<<"$out")"
  p50="$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")"
  p99="$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")"
  errors="$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | tr '\n' ';' || true)"
}

echo "$(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg)), $CONNECTIONS connections," \
  "$THREADS wrk threads, $DURATION per run, $ROUNDS rounds; nginx $nginx_url, tallyroom $url"
printf '\n%-16s %5s %12s %9s %9s   %12s %9s %9s   %7s\n' path round nginx-req/s p50-ms p99-ms tallyroom-req/s p50-ms p99-ms ratio
for path in /assets/app.css /health /; do
  ratios=()
  for round in $(seq 1 "$ROUNDS"); do
    # nginx and ours in turn, so that each ratio compares one moment of the machine.
    load "$nginx_url/assets/app.css"
    n_rps=$rps n_p50=$p50 n_p99=$p99 n_err=$errors
    if [[ "$path" == / ]]; then
      load -s "$work/sessions.lua" "$url$path"
      label="/ (signed in)"
    else
      load "$url$path"
      label="$path"
    fi
    ratio="$(awk -v a="$rps" -v b="$n_rps" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
    ratios+=("$ratio")
    printf '%-16s %5s %12s %9s %9s   %12s %9s %9s   %7s\n' "$label" "$round" "$n_rps" "$n_p50" "$n_p99" "$rps" "$p50" "$p99" "$ratio"
    [[ -z "$n_err" ]] || echo "  nginx: $n_err"
    [[ -z "$errors" ]] || echo "  tallyroom: $errors"
  done
  median="$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')"
  echo "$label: ratio to nginx, median of $ROUNDS rounds: $median"
done

echo
echo "tallyroom resident memory: idle ${idle_rss} MB; after the sign-up and the meetings ${setup_rss} MB;" \
  "after the load $(rss_mb "$server_pid") MB (peak $(hwm_mb "$server_pid") MB)"
