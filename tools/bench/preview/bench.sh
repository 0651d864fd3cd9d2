#!/usr/bin/env bash
# What the live preview costs: lumenta's window on a 1920x1080 display showing moving content,
# its whole process's CPU per second with the window in the foreground (every captured picture
# uploaded and drawn) and in the background (focus on another window: nothing taken, the window
# not woken), and the time GL takes per picture upload.
#
#   tools/bench/preview/bench.sh [seconds=20] [rec_x rec_y]
#
# SCENE=still shows no moving content (the desktop stands still: only the window itself could
# change the screen), so the figures are those of an idle window, which must settle.
#
# With rec_x rec_y (window coordinates of the record button: 170 722 in the 1200x760 window), a
# click there starts a recording first, so the figures are those of a 1080p30 recording.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
seconds=${1:-20}
rec_x=${2:-}
rec_y=${3:-}
[[ -n ${NO_BUILD:-} ]] || "$root/scripts/build.sh" >/dev/null 2>&1

source "$root/scripts/lib/desktop.sh"
work=$(mktemp -d /tmp/lumenta-preview-bench.XXXXXX)
cleanup() { stop_started; rm -rf "$work"; }
trap cleanup EXIT
start_virtual_display
start_sound_server
openbox --sm-disable >/dev/null 2>&1 &
_started_pids+=($!)
for _ in $(seq 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.05; done

scene=${SCENE:-moving}
if [[ $scene != still ]]; then
  ffplay -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -noborder -left 0 -top 0 -an >/dev/null 2>&1 &
  _started_pids+=($!)
  sleep 2
fi

mkdir -p "$work/home/Videos"
HOME="$work/home" KR_SETTINGS_FILE="$work/settings.txt" NO_COLOR=1 \
  KR_LOG='info,lumenta::preview=trace' "$root/build/lumenta" >/dev/null 2>"$work/log" &
pid=$!
_started_pids+=("$pid")
id=""
for _ in $(seq 300); do
  id=$(xdotool search --classname '^lumenta$' 2>/dev/null | head -1 || true)
  [[ -n $id ]] && grep -q 'texture de preview' "$work/log" && break
  sleep 0.1
done
[[ -n $id ]] || { cat "$work/log" >&2; echo "pas de fenêtre" >&2; exit 1; }
xdotool windowactivate --sync "$id"
if [[ -n $rec_x ]]; then
  xdotool mousemove --window "$id" "$rec_x" "$rec_y" sleep 0.2 click 1
  for _ in $(seq 100); do grep -q 'encodage démarré' "$work/log" && break; sleep 0.1; done
  grep -q 'encodage démarré' "$work/log" || { echo "l'enregistrement n'a pas démarré" >&2; exit 1; }
fi
sleep 2

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

# CPU seconds per second over the run, and the uploads logged during it.
measure() {
  local label=$1 t0 t1 u0 u1
  u0=$(grep -c 'image de preview envoyée' "$work/log" || true)
  t0=$(cpu_ticks)
  sleep "$seconds"
  t1=$(cpu_ticks)
  u1=$(grep -c 'image de preview envoyée' "$work/log" || true)
  awk -v l="$label" -v t=$((t1 - t0)) -v hz="$hz" -v n="$seconds" -v u=$((u1 - u0)) \
    'BEGIN { printf "%-12s cpu/s %6.3f   cpu-s/min %6.1f   uploads/s %5.1f\n", l, t / hz / n, 60 * t / hz / n, u / n }'
}
echo "scene $scene"

measure foreground
# Another window takes the focus.
xmessage -geometry +1500+40 autre >/dev/null 2>&1 &
_started_pids+=($!)
sleep 1
other=$(xdotool search --name '^xmessage$' | head -1)
xdotool windowactivate --sync "$other" 2>/dev/null || xdotool windowfocus --sync "$other"
sleep 1
measure background

grep -o 'image de preview envoyée micros=[0-9]*' "$work/log" | grep -o '[0-9]*$' | sort -n |
  awk '{ v[NR] = $1; s += $1 } END { if (NR) printf "upload       n %d   mean %.0f µs   median %d µs   p95 %d µs\n", NR, s / NR, v[int(NR / 2) + 1], v[int(NR * 0.95) + 1] }'
grep -q 'dropped' "$work/log" && grep -o 'dropped[^,}]*' "$work/log" | tail -1 || true
