#!/usr/bin/env bash
# Runs the whole suite several times in a row with every core kept busy, the way a game keeps a
# player's machine busy: one busy loop per core next to ctest's own `-j $(nproc)`.
# Usage: tools/load/suite_under_load.sh [runs=5] [extra ctest arguments...]
# Prints one line per run and ends with status 0 only when every run passed.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
runs=${1:-5}
shift || true
logs=$(mktemp -d /tmp/suite-under-load.XXXXXX)

busy=()
stop_busy() { ((${#busy[@]})) && kill "${busy[@]}" 2>/dev/null; wait 2>/dev/null; }
trap stop_busy EXIT
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  busy+=($!)
done

failed_runs=0
for run in $(seq "$runs"); do
  started=$(date +%s)
  "$root/scripts/test.sh" "$@" >"$logs/run-$run.log" 2>&1
  status=$?
  load=$(cut -d' ' -f1 /proc/loadavg)
  summary=$(grep -E 'tests passed|tests failed' "$logs/run-$run.log" | tail -1)
  echo "run $run: status $status, $(( $(date +%s) - started )) s, load $load: ${summary:-no summary}"
  if ((status != 0)); then
    failed_runs=$((failed_runs + 1))
    grep -E '^\s+[0-9]+ - ' "$logs/run-$run.log" | sed 's/^/    /'
  fi
done
echo "logs: $logs"
((failed_runs == 0))
