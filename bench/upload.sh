#!/usr/bin/env bash
# Load benchmark of the chunk upload: the release server on a free loopback port with a fresh
# data directory and the offline providers. Each uploader is a person of its own (sign-up,
# meeting, capture with consent) sending 2 MB WAV chunks with curl over one kept-alive
# connection. Prints, from one run:
#   - uploads/s and MB/s of UPLOADERS parallel uploaders (8 unless set);
#   - the limit of this machine, measured right after: sealing 2 MB with AES-256-GCM and writing
#     the sealed bytes with fsync, on as many threads (bench/upload_limit.cpp), and the ratio;
#   - the server's resident memory (VmRSS) before any upload, after that phase and after each of
#     ROUNDS rounds of MEMORY_UPLOADERS parallel uploaders (3 rounds of 20 unless set, about
#     1.1 GB stored).
# A benchmark, not a test: it asserts nothing.
#
#   bench/upload.sh                 # builds with `make bench` first
#   SKIP_BUILD=1 UPLOADS=20 bench/upload.sh
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD="${BUILD:-build-release}"
UPLOADERS="${UPLOADERS:-8}"
UPLOADS="${UPLOADS:-40}"                 # per uploader in the throughput phase
MEMORY_UPLOADERS="${MEMORY_UPLOADERS:-20}"
ROUNDS="${ROUNDS:-3}"
ROUND_UPLOADS="${ROUND_UPLOADS:-9}"       # per uploader and round
LIMIT_SECONDS="${LIMIT_SECONDS:-5}"
CHUNK_BYTES=2000000

if [[ -z "${SKIP_BUILD:-}" ]]; then
  make bench JOBS="${JOBS:-3}" >/dev/null
fi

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

source "$(dirname "$0")/lib/serve.sh"
start_server TALLYROOM_SPEECH_PROVIDER=fake TALLYROOM_LLM_PROVIDER=fake


# One 2 MB WAV chunk: a 44-byte header for 16-bit mono 16 kHz, then noise.
chunk="$work/chunk.wav"
data_bytes=$((CHUNK_BYTES - 44))
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
{
  printf 'RIFF'; le32 $((CHUNK_BYTES - 8)); printf 'WAVEfmt '; le32 16
  printf '\x01\x00\x01\x00'; le32 16000; le32 32000; printf '\x02\x00\x10\x00'
  printf 'data'; le32 "$data_bytes"
  head -c "$data_bytes" /dev/urandom
} >"$chunk"

# Person i: signs up, reads the CSRF token, creates a meeting and starts its capture. Leaves
# "$work/p$i.env" with JAR, CSRF, MEETING and CAPTURE.
setup_person() {
  local i=$1 jar="$work/p$i.jar" csrf meeting capture location
  curl -s -o /dev/null -c "$jar" --interface "127.77.$((i / 200)).$((i % 200 + 1))" \
    --data-urlencode "email=bench$i@example.com" --data-urlencode "name=Bench $i" \
    --data-urlencode "password=correct horse battery" --data-urlencode "timezone=America/Sao_Paulo" "$url/signup"
  csrf="$(home_csrf -b "$jar")" || true
  location="$(curl -s -o /dev/null -w '%{redirect_url}' -b "$jar" --data-urlencode "csrf=$csrf" \
    --data-urlencode "title=Bench $i" "$url/meetings")"
  meeting="$(sed -n 's#.*/meetings/\([0-9a-f-]\{36\}\)?ok=created$#\1#p' <<<"$location")"
  capture="$(curl -s -b "$jar" -H 'Accept: application/json' --data-urlencode "csrf=$csrf" \
    --data-urlencode "consent=yes" "$url/meetings/$meeting/capture/start" |
    grep -o '"id":"[^"]*"' | head -n1 | sed 's/"id":"//; s/"$//')"
  [[ -n "$csrf" && -n "$meeting" && -n "$capture" ]] || { echo "bench: set-up of person $i failed" >&2; return 1; }
  printf 'JAR=%q\nCSRF=%q\nMEETING=%q\nCAPTURE=%q\n' "$jar" "$csrf" "$meeting" "$capture" >"$work/p$i.env"
}

# Person i uploads `count` chunks from sequence number `first` on, over one connection; writes
# the status of each answer to "$work/status.$i.$first".
upload() {
  local i=$1 first=$2 count=$3 config="$work/curl.$i.$first" seq
  # shellcheck disable=SC1090
  source "$work/p$i.env"
  : >"$config"
  for ((seq = first; seq < first + count; seq++)); do
    printf 'url = "%s/meetings/%s/capture/%s/chunks/%d"\nupload-file = "%s"\noutput = "/dev/null"\n' \
      "$url" "$MEETING" "$CAPTURE" "$seq" "$chunk" >>"$config"
  done
  curl -s -K "$config" -b "$JAR" -H "X-CSRF-Token: $CSRF" -H 'Content-Type: audio/wav' -H 'X-Offset-Ms: 0' \
    -H 'Accept: application/json' -H 'Expect:' -w '%{http_code}\n' >"$work/status.$i.$first" || true
}

# Runs `uploaders` people at once, each `count` chunks from `first` on; prints the elapsed
# seconds and the number of chunks stored (201).
phase() {
  local uploaders=$1 first=$2 count=$3 start end stored pids=()
  start=$(date +%s.%N)
  for ((i = 0; i < uploaders; i++)); do
    upload "$i" "$first" "$count" &
    pids+=($!)
  done
  wait "${pids[@]}"
  end=$(date +%s.%N)
  stored=$(cat "$work"/status.*."$first" | grep -c '^201$' || true)
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') $stored"
}

rss_start=$(rss_mb)
people=$((UPLOADERS > MEMORY_UPLOADERS ? UPLOADERS : MEMORY_UPLOADERS))
for ((i = 0; i < people; i++)); do setup_person "$i"; done

rss_before=$(rss_mb)
echo "server: $url ($(nproc) cores), chunk of $CHUNK_BYTES bytes"
echo "resident memory at start: $rss_start MB; after $people sign-ups, before any upload: $rss_before MB"

read -r elapsed stored < <(phase "$UPLOADERS" 0 "$UPLOADS")
total=$((UPLOADERS * UPLOADS))
rate=$(awk -v n="$stored" -v t="$elapsed" 'BEGIN { printf "%.1f", n / t }')
mbs=$(awk -v n="$stored" -v t="$elapsed" -v b="$CHUNK_BYTES" 'BEGIN { printf "%.1f", n * b / t / 1e6 }')
echo
echo "== $UPLOADERS uploaders x $UPLOADS chunks"
echo "stored: $stored of $total in $elapsed s"
echo "server: $rate uploads/s, $mbs MB/s"
echo "resident memory after: $(rss_mb) MB"

mkdir -p "$work/limit"
limit_line="$("$BUILD/upload_limit" "$work/limit" "$UPLOADERS" "$LIMIT_SECONDS")"
limit_rate=$(awk '{ sub("/s", "", $2); print $2 }' <<<"$limit_line")
echo "$limit_line (seal AES-256-GCM + write + fsync, $UPLOADERS threads)"
echo "ratio: $(awk -v a="$rate" -v b="$limit_rate" 'BEGIN { printf "%.2f", a / b }') of the limit"

echo
echo "== $ROUNDS rounds of $MEMORY_UPLOADERS uploaders x $ROUND_UPLOADS chunks"
for ((r = 0; r < ROUNDS; r++)); do
  read -r elapsed stored < <(phase "$MEMORY_UPLOADERS" $((100 + r * ROUND_UPLOADS)) "$ROUND_UPLOADS")
  echo "round $((r + 1)): stored $stored of $((MEMORY_UPLOADERS * ROUND_UPLOADS)) in $elapsed s, resident memory $(rss_mb) MB"
done
echo "stored in all: $(du -sm "$work/data/objects" | cut -f1) MB on disk"
echo "resident memory: before $rss_before MB, after $(rss_mb) MB"

kill -INT "$server_pid"
wait "$server_pid" || true
server_pid=""
