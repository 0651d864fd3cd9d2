#!/usr/bin/env bash
# What the window costs: lumenta's whole process's CPU per minute on a 1920x1080 display, in
# four states measured one after the other for each binary, runs alternating between binaries:
#   focused      the window in the foreground, idle (every captured picture uploaded and drawn)
#   background   another window has the focus (the preview paused, nothing records)
#   rec-window   a recording started by a click on REC, the window still focused
#   rec-headless `lumenta --record` of the same scene, without a window: the desktop then shows
#                a picture of the screen taken while the window recorded, so that both takes
#                encode the same picture and differ only by what the window changes
# with the preview uploads and the window's presents per second where the binary logs them.
#
#   tools/bench/preview/bench.sh [--lumenta PATH] [--before PATH] [seconds=20] [runs=3] [rec_x rec_y]
#
# --lumenta: the binary to measure (default build/lumenta; nothing is built). --before: a second
# binary measured in the same run (LUMENTA_BEFORE=PATH does the same). rec_x rec_y: window
# coordinates of the record button (170 722 in the 1200x760 window).
# SCENE=still (default) shows no moving content: only the window itself can change the screen.
# SCENE=moving plays full-screen test content. TONE=1 plays a tone into the game sound, so that
# the meters move.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
lumenta="$root/build/lumenta"
before=${LUMENTA_BEFORE:-}
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --lumenta) lumenta=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    *) echo "option inconnue : $1" >&2; exit 2 ;;
  esac
done
seconds=${1:-20}
runs=${2:-3}
rec_x=${3:-170}
rec_y=${4:-722}
for binary in "$lumenta" ${before:+"$before"}; do
  [[ -x $binary ]] || { echo "pas d'exécutable : $binary" >&2; exit 2; }
done

source "$root/scripts/lib/desktop.sh"
work=$(mktemp -d /tmp/lumenta-preview-bench.XXXXXX)
cleanup() { stop_started; rm -rf "$work"; }
trap cleanup EXIT
start_virtual_display
start_sound_server
openbox --sm-disable >/dev/null 2>&1 &
_started_pids+=($!)
for _ in $(seq 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.05; done

scene=${SCENE:-still}
if [[ $scene == moving ]]; then
  ffplay -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -noborder -left 0 -top 0 -an >/dev/null 2>&1 &
  _started_pids+=($!)
  sleep 2
fi
if [[ -n ${TONE:-} ]]; then
  sox -n -r 48000 -c 2 "$work/tone.wav" synth 3600 sine 440 vol 0.5
  paplay "$work/tone.wav" &
  _started_pids+=($!)
fi
# The window that takes the focus away; mapped once, raised when needed.
xmessage -geometry +1500+40 autre >/dev/null 2>&1 &
_started_pids+=($!)
other=""
for _ in $(seq 100); do
  other=$(xdotool search --name '^xmessage$' 2>/dev/null | head -1 || true)
  [[ -n $other ]] && break
  sleep 0.05
done
mkdir -p "$work/home/Videos"

hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
count() { grep -c "$1" "$2" 2>/dev/null || true; }

# One row: CPU per minute of `pid` over $seconds, with the uploads and presents logged meanwhile.
measure() {
  local binary=$1 state=$2 pid=$3 log=$4 t0 t1 u0 u1 p0 p1
  u0=$(count 'image de preview envoyée' "$log")
  p0=$(count 'image présentée' "$log")
  t0=$(cpu_ticks "$pid")
  sleep "$seconds"
  t1=$(cpu_ticks "$pid")
  u1=$(count 'image de preview envoyée' "$log")
  p1=$(count 'image présentée' "$log")
  awk -v b="$binary" -v s="$state" -v r="$run" -v t=$((t1 - t0)) -v hz="$hz" -v n="$seconds" \
    -v u=$((u1 - u0)) -v p=$((p1 - p0)) -v load="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "%-8s %-12s %3d %10.1f %7.2f %% %9.1f %9.1f %6s\n", b, s, r, 60 * t / hz / n, 100 * t / hz / n, u / n, p / n, load }'
}

window_states() {
  local name=$1 binary=$2 log="$work/window.log" pid id=""
  rm -rf "$work/home/Videos"/*
  HOME="$work/home" KR_SETTINGS_FILE="$work/settings.txt" NO_COLOR=1 \
    KR_LOG='info,lumenta::preview=trace,lumenta::window=trace' "$binary" >/dev/null 2>"$log" &
  pid=$!
  _started_pids+=("$pid")
  for _ in $(seq 300); do
    id=$(xdotool search --classname '^lumenta$' 2>/dev/null | head -1 || true)
    [[ -n $id ]] && grep -q 'texture de preview' "$log" && break
    sleep 0.1
  done
  [[ -n $id ]] || { cat "$log" >&2; echo "pas de fenêtre" >&2; exit 1; }
  xdotool windowactivate --sync "$id"
  sleep 2
  measure "$name" focused "$pid" "$log"
  xdotool windowactivate --sync "$other" 2>/dev/null || xdotool windowfocus --sync "$other"
  sleep 2
  measure "$name" background "$pid" "$log"
  xdotool windowactivate --sync "$id"
  xdotool mousemove --window "$id" "$rec_x" "$rec_y" sleep 0.2 click 1
  for _ in $(seq 100); do grep -q 'encodage démarré' "$log" && break; sleep 0.1; done
  grep -q 'encodage démarré' "$log" || { echo "l'enregistrement n'a pas démarré" >&2; exit 1; }
  sleep 2
  measure "$name" rec-window "$pid" "$log"
  import -window root "$work/scene-$name.png"
  # SIGTERM finalises the take and closes the window.
  kill -TERM "$pid"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  grep -o 'image de preview envoyée micros=[0-9]*' "$log" | grep -o '[0-9]*$' >>"$work/uploads-$name" || true
}

headless_state() {
  local name=$1 binary=$2 pid
  # display sets the background and exits with 1 even when it worked.
  display -window root "$work/scene-$name.png" || true
  HOME="$work/home" NO_COLOR=1 "$binary" --record $((seconds + 10)) >/dev/null 2>"$work/headless.log" &
  pid=$!
  _started_pids+=("$pid")
  for _ in $(seq 100); do grep -q 'encodage démarré' "$work/headless.log" && break; sleep 0.1; done
  sleep 2
  measure "$name" rec-headless "$pid" "$work/headless.log"
  wait "$pid" || true
  xsetroot -solid black
}

echo "display $DISPLAY, scene $scene${TONE:+, tone}, $seconds s x $runs runs, lumenta: $lumenta${before:+, before: $before}"
printf '%-8s %-12s %3s %10s %9s %9s %9s %6s\n' binary state run cpu-s/min core uploads/s presents/s load
for run in $(seq "$runs"); do
  if [[ -n $before ]]; then
    window_states before "$before"
    headless_state before "$before"
  fi
  window_states lumenta "$lumenta"
  headless_state lumenta "$lumenta"
done
for name in before lumenta; do
  [[ -s "$work/uploads-$name" ]] || continue
  sort -n "$work/uploads-$name" | awk -v b="$name" '{ v[NR] = $1; s += $1 } END {
    printf "%-8s upload n %d   mean %.0f µs   median %d µs   p95 %d µs\n", b, NR, s / NR, v[int(NR / 2) + 1], v[int(NR * 0.95) + 1] }'
done
