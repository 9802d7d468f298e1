#!/usr/bin/env bash
# Load benchmark of the HTTP server: GET /health and the not-found page, each for a fixed time
# with 64 connections on loopback, printing requests per second and latency percentiles.
# A benchmark, not a test: it asserts nothing.
#
#   bench/http.sh            # 10 s per path
#   DURATION=30s bench/http.sh
set -euo pipefail

cd "$(dirname "$0")/.."
DURATION="${DURATION:-10s}"
CONNECTIONS=64
THREADS="${THREADS:-4}"
BUILD="${BUILD:-build-release}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "bench: installing wrk"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends wrk
fi

scripts/install-deps
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target tallyroom >/dev/null

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The server's log lines (one per request) go to a file, as they would in production.
TALLYROOM_BIND=127.0.0.1:0 TALLYROOM_DATA_DIR="$work/data" TALLYROOM_WORKER=0 \
  "$BUILD/tallyroom" serve >"$work/out.log" 2>"$work/err.log" &
server_pid=$!

url=""
for _ in $(seq 1 200); do
  url="$(grep -o -m1 'Tallyroom em http://[0-9.:]*' "$work/out.log" 2>/dev/null | sed 's/^Tallyroom em //')" || true
  [[ -n "$url" ]] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/err.log" >&2; exit 1; }
  sleep 0.05
done
[[ -n "$url" ]] || { echo "bench: the server did not start" >&2; exit 1; }

echo "server: $url ($(nproc) cores), $CONNECTIONS connections, $THREADS wrk threads, $DURATION per path"
for path in /health /not-a-page; do
  echo
  echo "== GET $path"
  wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency "$url$path" |
    grep -E 'Requests/sec|Transfer/sec|Latency|50%|75%|90%|99%|requests in|Non-2xx|Socket errors'
done

kill -INT "$server_pid"
wait "$server_pid"
server_pid=""
