# Sourced by the benchmark scripts.
#   build_release TARGET...  installs what the benchmarks need and, unless SKIP_BUILD=1, builds the
#                            targets optimised in $BUILD.
#   start_server [SETTING=VALUE...]  starts the server from $BUILD on a free loopback port with its
#                            data in $work/data and the extra TALLYROOM_ settings, waits for its
#                            address, and sets server_pid and url.
#   rss_mb [PID]             resident memory in MB, the server's by default.
#   home_csrf CURL-ARGS...   the form token of the home page fetched with those arguments.
#   to_ms LATENCY            milliseconds from a wrk latency such as "263.00us", "1.20ms" or "1.01s".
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
