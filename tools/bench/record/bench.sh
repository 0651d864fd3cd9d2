#!/usr/bin/env bash
# Records a display showing moving content with game sound and microphone, alternately with
# `lumenta --record` and with the ffmpeg command line doing the same work (PulseAudio inputs
# first, x11grab at 30 frames a second, bilinear scale to 1920x1080 in YUV 4:2:0, libx264 with
# the rate control lumenta uses for veryfast at 4500 kbit/s and lumenta's 4 threads, AAC 160
# kbit/s from both inputs mixed), and prints for each run: its wall time (the command line's start to its end), CPU seconds per recorded second, peak
# memory, frames written, frames repeated, frames dropped, and the new pictures in the file
# (frames that differ from the one before, counted by decoding it). lumenta's frame figures are
# the take's own: its encoder's frames and reused frames, and the capture's late ticks and drops.
# "shown/s": the pictures a second the moving player put on screen during the run (it cannot
# keep 30 when the machine is short of cores; no tool can record more new pictures than that).
# The moving content is a mandelbrot picture scrolled by scroll_player (8 pixels a frame per
# 1920 of screen width: the same motion once scaled to 1920x1080), which comes back to where it
# began every take's length: every take, of either tool, films the same pictures, whenever it
# starts. Scene "full": the whole screen moves; "area": a still picture over the screen with one
# 640x360 moving area on it.
#
#   tools/bench/record/bench.sh [--lumenta PATH] [--before PATH] [--display :N] [--size WxH]
#                               [seconds=20] [runs=3] [scene=full|area]
#
# --lumenta: the binary to measure (default build/lumenta; nothing is built). --before: a second
# lumenta binary measured in the same run (e.g. a build before a change; LUMENTA_BEFORE=PATH does
# the same). --display: the X display to film (its own size is recorded); without it a private
# Xvfb of --size (default 1920x1080) is started. A private PulseAudio server is always started.
# Pin it to a set of cores on a shared machine: taskset -c 2-7 tools/bench/record/bench.sh ...
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
lumenta="$root/build/lumenta"
player="$root/build/crates/recorder-capture/scroll_player"
before=${LUMENTA_BEFORE:-}
display=
xsize=1920x1080
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --lumenta) lumenta=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --display) display=$2; shift 2 ;;
    --size) xsize=$2; shift 2 ;;
    *) echo "option inconnue : $1" >&2; exit 2 ;;
  esac
done
seconds=${1:-20}
runs=${2:-3}
scene=${3:-full}
for binary in "$lumenta" ${before:+"$before"} "$player"; do
  [[ -x $binary ]] || { echo "pas d'exécutable : $binary" >&2; exit 2; }
done

source "$root/scripts/lib/desktop.sh"
work=$(mktemp -d /tmp/lumenta-bench.XXXXXX)
cleanup() { stop_started; rm -rf "$work"; }
trap cleanup EXIT
if [[ -n $display ]]; then
  export DISPLAY=$display
  xdpyinfo >/dev/null 2>&1 || { echo "l'écran $DISPLAY ne répond pas" >&2; exit 2; }
else
  start_virtual_display "$xsize"
fi
start_sound_server
size=$(xdpyinfo | awk '/dimensions:/ && size == "" { size = $2 } END { print size }')
width=${size%x*}
step=$((8 * width / 1920))

# Moving content (the whole screen, or one area over a still picture) and a tone in the game sound.
# Each player is waited for until its picture is on screen (drawing a big one takes seconds), so
# that the moving area is mapped above the still picture and every run films the same scene.
player_out=
play() {  # geometry step
  local ready="$work/ready.$RANDOM"
  [[ $2 == 0 ]] || player_out=$ready
  "$player" "$@" >"$ready" &
  _started_pids+=($!)
  local i
  for i in $(seq 600); do
    grep -q ready "$ready" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "le lecteur $* ne s'est pas affiché" >&2
  return 1
}
if [[ $scene == area ]]; then
  play "${size}+0+0" 0
  play 640x360+400+300 8 30 "$seconds"
else
  play "${size}+0+0" "$step" 30 "$seconds"
fi
sox -n -r 48000 -c 2 "$work/tone.wav" synth $((seconds * runs * 4 + 60)) sine 440 vol 0.5
paplay "$work/tone.wav" &
_started_pids+=($!)
sleep 2

mkdir -p "$work/home/Videos"
echo "display $DISPLAY ($size), scene $scene, $seconds s x $runs runs, lumenta: $lumenta${before:+, before: $before}"
echo "load: $(uptime)"
printf '%-10s %4s %7s %9s %10s %9s %7s %6s %6s %8s %6s %8s\n' tool run wall_s cpu_s cpu/rec_s peak_MiB frames dup late dropped new shown/s
# The player's count of pictures shown, and when it was read.
shown_mark() { echo "$(grep -o 'drawn [0-9]*' "$player_out" 2>/dev/null | tail -1 | grep -o '[0-9]*$' || echo 0) $(date +%s.%N)"; }
row() {  # tool frames dup late dropped new, with the times in $work/time and the player's marks in $work/shown
  read -r wall user sys rss <"$work/time"
  read -r shown0 at0 shown1 at1 <"$work/shown"
  awk -v t="$1" -v r="$run" -v e="$wall" -v u="$user" -v s="$sys" -v m="$rss" -v f="$2" -v p="$3" -v l="$4" -v d="$5" -v w="$6" \
    -v n="$seconds" -v a="$shown0" -v b="$shown1" -v ta="$at0" -v tb="$at1" \
    'BEGIN { printf "%-10s %4d %7.2f %9.2f %10.3f %9.1f %7s %6s %6s %8s %6s %8.1f\n", t, r, e, u + s, (u + s) / n, m / 1024, f, p, l, d, w, (tb > ta ? (b - a) / (tb - ta) : 0) }'
}
# Field `name` of the first line matching `pattern` in file, or "?".
field() { grep -o "$2.*" "$1" | grep -o "$3: [0-9]*" | head -1 | grep -o '[0-9]*$' || echo "?"; }
# Frames of a file that differ from the one before (near-identical repeats are dropped).
new_pictures() {
  ffmpeg -hide_banner -nostdin -i "$1" -an -vf mpdecimate -fps_mode passthrough -f null - 2>&1 |
    tr '\r' '\n' | grep -o 'frame=[ ]*[0-9]*' | tail -1 | grep -o '[0-9]*$' || echo "?"
}
record_with() {
  rm -f "$work"/home/Videos/*.mp4
  local mark
  mark=$(shown_mark)
  HOME="$work/home" NO_COLOR=1 /usr/bin/time -f "%e %U %S %M" -o "$work/time" \
    "$2" --record "$seconds" >"$work/out" 2>"$work/err"
  echo "$mark $(shown_mark)" >"$work/shown"
  # The take's capture is the last one to end before the encoder finishes; the previews' are not.
  awk '/capture vidéo terminée/ { last = $0 } /encodage terminé/ { print last; print; exit }' "$work/err" >"$work/take"
  local file
  file=$(ls -t "$work"/home/Videos/*.mp4 2>/dev/null | head -1)
  row "$1" "$(field "$work/take" EncoderStats video_frames)" "$(field "$work/take" EncoderStats video_frames_reused)" \
    "$(field "$work/take" VideoStats late)" "$(field "$work/take" VideoStats dropped)" \
    "$(if [[ -n $file ]]; then new_pictures "$file"; else echo "?"; fi)"
}
record_ffmpeg() {
  local name=$1
  shift
  local mark
  mark=$(shown_mark)
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" \
    ffmpeg -hide_banner -nostdin -y -loglevel info \
      -f pulse -i test_mic -f pulse -i test_sink.monitor \
      -f x11grab -framerate 30 -video_size "$size" -i "$DISPLAY" \
      -filter_complex "[0:a][1:a]amix=inputs=2:normalize=0,aresample=48000[a];[2:v]scale=1920:1080:flags=bilinear,format=yuv420p[v]" \
      -map "[v]" -map "[a]" \
      -c:v libx264 "$@" -preset veryfast -crf 24 -b:v 0 -maxrate 9000k -bufsize 18000k -g 150 -bf 2 \
      -x264-params keyint=150:min-keyint=30:nal-hrd=vbr \
      -c:a aac -b:a 160k -ac 2 -t "$seconds" -movflags +faststart "$work/ffmpeg.mp4" 2>"$work/ffmpeg.err"
  echo "$mark $(shown_mark)" >"$work/shown"
  tr '\r' '\n' <"$work/ffmpeg.err" | grep 'frame=' | tail -1 >"$work/progress" || true
  num() { grep -o "$1=[ ]*[0-9]*" "$work/progress" | grep -o '[0-9]*$' || echo 0; }
  row "$name" "$(num frame)" "$(num dup)" - "$(num drop)" "$(new_pictures "$work/ffmpeg.mp4")"
}
for run in $(seq "$runs"); do
  if [[ -n $before ]]; then record_with before "$before"; fi
  record_with lumenta "$lumenta"
  record_ffmpeg ffmpeg-t4 -threads 4
done
echo "load: $(uptime)"
