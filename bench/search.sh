#!/usr/bin/env bash
# Search benchmark: 10,000 meetings with transcripts and notes in one user's database, searched
# through search::search (the function of the search page: rate limit, terms, the count and the
# page query, the highlighted snippets) against the same two FTS5 statements in the sqlite3 shell
# on the same file. Prints the median time of one search of each and the ratio; then the costs
# of the index's upkeep on the same file (search_bench index): the check of every start, the
# cleanup once per run of deletions, the former cleanup per deletion, what FTS5's own check costs
# on a damaged structure record, and the start after three kinds of damage.
# A benchmark, not a test: it asserts nothing.
#
#   bench/search.sh                    # the query "orçamento tavilo"
#   QUERY="plano risco" RUNS=50 bench/search.sh
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD="${BUILD:-build-release}"
QUERY="${QUERY:-orçamento tavilo}"
RUNS="${RUNS:-50}"

source "$(dirname "$0")/lib/serve.sh"
build_release search_bench

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TALLYROOM_DATA_DIR="$work/data" TALLYROOM_WORKER=0 TALLYROOM_LOG=warn

start=$(date +%s.%N)
"$BUILD/search_bench" fill "$work/data"
echo "filled in $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s;" \
  "database $(du -m "$work/data/tallyroom.sqlite" | cut -f1) MB"

# Ours: the medians of one process's calls; the best of three processes, as for the shell below
# (a process lands on one processor, and on this kind of machine some run slower than others).
ours_us="" ours_cpu_us=""
for _ in 1 2 3; do
  read -r wall cpu < <("$BUILD/search_bench" run "$work/data" "$RUNS" "$QUERY")
  if [[ -z "$ours_us" || $wall -lt $ours_us ]]; then ours_us=$wall; fi
  if [[ -z "$ours_cpu_us" || $cpu -lt $ours_cpu_us ]]; then ours_cpu_us=$cpu; fi
done

# The shell: the statements RUNS times in one process, less the same process with them once,
# divided by RUNS - 1 (start-up and the first, cold, run cancel out); the best of three, in
# wall time and in processor time (user + system).
db="$work/data/tallyroom.sqlite"
TIMEFORMAT='%3R %3U %3S'
shell_times() {
  local script="$work/shell.sql"
  : >"$script"
  for _ in $(seq 1 "$1"); do cat "$work/data/query.sql" >>"$script"; done
  local best_wall="" best_cpu=""
  for _ in 1 2 3; do
    local t wall user sys
    t=$({ time sqlite3 -readonly "$db" <"$script" >/dev/null; } 2>&1)
    read -r wall user sys <<<"$t"
    wall=$(awk -v w="$wall" 'BEGIN { printf "%.0f", w * 1e6 }')
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", (u + s) * 1e6 }')
    if [[ -z "$best_wall" || $wall -lt $best_wall ]]; then best_wall=$wall; fi
    if [[ -z "$best_cpu" || $cpu -lt $best_cpu ]]; then best_cpu=$cpu; fi
  done
  echo "$best_wall $best_cpu"
}
read -r many_wall many_cpu <<<"$(shell_times "$RUNS")"
read -r once_wall once_cpu <<<"$(shell_times 1)"
per_run() { awk -v m="$1" -v o="$2" -v n="$RUNS" 'BEGIN { v = (m - o) / (n - 1); printf "%.0f", (v > 0 ? v : 0) }'; }
shell_us=$(per_run "$many_wall" "$once_wall")
shell_cpu_us=$(per_run "$many_cpu" "$once_cpu")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }'; }
echo "query \"$QUERY\", $RUNS runs each (load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-28s %12s %12s\n' "" "wall-us" "cpu-us" \
  "search::search (median)" "$ours_us" "$ours_cpu_us" \
  "sqlite3 shell (per run)" "$shell_us" "$shell_cpu_us" \
  "ratio (ours / shell)" "$(ratio "$ours_us" "$shell_us")" "$(ratio "$ours_cpu_us" "$shell_cpu_us")"

echo
"$BUILD/search_bench" index "$work/data"
