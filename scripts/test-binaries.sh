#!/usr/bin/env bash
# Runs every test program whole, in a shuffled order, several times, each in the environment
# scripts/test.sh prepares: a test that leans on what an earlier one left in the process (the log
# ring, the environment, the working folder, signal dispositions) fails here while ctest, which
# runs each test alone, stays green.
# Arguments: how many shuffled runs of each program (default 3), then an optional regex that picks
# the programs by name. LUMENTA_BUILD_DIR as in build.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs="${1:-3}"
only="${2:-}"
"$root/scripts/build.sh"
build="${LUMENTA_BUILD_DIR:-$root/build}"

source "$root/scripts/lib/desktop.sh"
trap stop_started EXIT
start_test_environment "$root"

# The programs ctest knows, each once.
mapfile -t programs < <(ctest --test-dir "$build" --show-only=json-v1 |
  python3 -c 'import json,sys
seen=set()
for t in json.load(sys.stdin)["tests"]:
    p=t["command"][0]
    if p not in seen: seen.add(p); print(p)')

failed=()
for program in "${programs[@]}"; do
  name=$(basename "$program")
  [[ -z "$only" || "$name" =~ $only ]] || continue
  status=ok
  for run in $(seq "$runs"); do
    seed=$((RANDOM + 1))
    if ! (cd "$(dirname "$program")" && "$program" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1 >"$build/$name.whole.log" 2>&1); then
      status="ÉCHEC (run $run, --gtest_random_seed=$seed ; voir $build/$name.whole.log)"
      failed+=("$name")
      break
    fi
  done
  echo "$name : $status" >&2
done
((${#failed[@]} == 0)) || { echo "en échec : ${failed[*]}" >&2; exit 1; }
