#!/usr/bin/env bash
# Records a display showing moving content with game sound and microphone, alternately with
# `lumenta --record` and with the ffmpeg command line doing the same work (x11grab, libx264 with
# the rate control lumenta uses for veryfast at 4500 kbit/s, AAC 160 kbit/s from both PulseAudio
# inputs mixed), and prints CPU seconds per recorded second, peak memory, frames written, frames
# repeated and frames dropped for each run. ffmpeg runs twice: with its own x264 thread count and
# with lumenta's (4), the fair comparison. lumenta's figures are the take's own: its encoder's
# frames and reused frames, and the drops of the capture that fed it (not the previews').
# Scene "full": moving content over the whole screen; "area": a still desktop with one 640x360
# moving area.
#
#   tools/bench/record/bench.sh [--lumenta PATH] [--before PATH] [--display :N] [seconds=20] [runs=3] [scene=full|area]
#
# --lumenta: the binary to measure (default build/lumenta; nothing is built). --before: a second
# lumenta binary measured in the same run (e.g. a build before a change; LUMENTA_BEFORE=PATH does
# the same). --display: the X display to film (its own size is recorded); without it a private
# 1920x1080 Xvfb is started. A private PulseAudio server is always started for the sound.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
lumenta="$root/build/lumenta"
before=${LUMENTA_BEFORE:-}
display=
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --lumenta) lumenta=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --display) display=$2; shift 2 ;;
    *) echo "option inconnue : $1" >&2; exit 2 ;;
  esac
done
seconds=${1:-20}
runs=${2:-3}
scene=${3:-full}
for binary in "$lumenta" ${before:+"$before"}; do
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
  start_virtual_display
fi
start_sound_server
size=$(xdpyinfo | awk '/dimensions:/ && size == "" { size = $2 } END { print size }')

# Moving content (the whole screen, or one area of a still desktop) and a tone in the game sound.
if [[ $scene == area ]]; then
  ffplay -loglevel error -f lavfi -i "testsrc2=size=640x360:rate=30" -noborder -left 400 -top 300 -an >/dev/null 2>&1 &
else
  ffplay -loglevel error -f lavfi -i "testsrc2=size=$size:rate=30" -noborder -left 0 -top 0 -an >/dev/null 2>&1 &
fi
_started_pids+=($!)
sox -n -r 48000 -c 2 "$work/tone.wav" synth $((seconds * runs * 4 + 60)) sine 440 vol 0.5
paplay "$work/tone.wav" &
_started_pids+=($!)
sleep 2

mkdir -p "$work/home/Videos"
echo "display $DISPLAY ($size), scene $scene, $seconds s x $runs runs, lumenta: $lumenta${before:+, before: $before}"
printf '%-10s %4s %9s %10s %9s %7s %6s %8s\n' tool run cpu_s cpu/rec_s peak_MiB frames dup dropped
row() {  # tool frames dup dropped, with the times in $work/time
  read -r user sys rss <"$work/time"
  awk -v t="$1" -v r="$run" -v u="$user" -v s="$sys" -v m="$rss" -v f="$2" -v p="$3" -v d="$4" -v n="$seconds" \
    'BEGIN { printf "%-10s %4d %9.2f %10.3f %9.1f %7s %6s %8s\n", t, r, u + s, (u + s) / n, m / 1024, f, p, d }'
}
# Field `name` of the first line matching `pattern` in file, or "?".
field() { grep -o "$2.*" "$1" | grep -o "$3: [0-9]*" | head -1 | grep -o '[0-9]*$' || echo "?"; }
record_with() {
  HOME="$work/home" NO_COLOR=1 /usr/bin/time -f "%U %S %M" -o "$work/time" \
    "$2" --record "$seconds" >"$work/out" 2>"$work/err"
  # The take's capture is the last one to end before the encoder finishes; the previews' are not.
  awk '/capture vidéo terminée/ { last = $0 } /encodage terminé/ { print last; print; exit }' "$work/err" >"$work/take"
  row "$1" "$(field "$work/take" EncoderStats video_frames)" "$(field "$work/take" EncoderStats video_frames_reused)" \
    "$(field "$work/take" VideoStats dropped)"
}
record_ffmpeg() {
  local name=$1
  shift
  /usr/bin/time -f "%U %S %M" -o "$work/time" \
    ffmpeg -hide_banner -nostdin -y -loglevel info \
      -f pulse -i test_mic -f pulse -i test_sink.monitor \
      -f x11grab -framerate 30 -video_size "$size" -i "$DISPLAY" \
      -filter_complex "[0:a][1:a]amix=inputs=2:normalize=0,aresample=48000[a]" -map 2:v -map "[a]" \
      -sws_flags bilinear -pix_fmt yuv420p \
      -c:v libx264 "$@" -preset veryfast -crf 24 -b:v 0 -maxrate 9000k -bufsize 18000k -g 150 -bf 2 \
      -x264-params keyint=150:min-keyint=30:nal-hrd=vbr \
      -c:a aac -b:a 160k -ac 2 -t "$seconds" -movflags +faststart "$work/ffmpeg.mp4" 2>"$work/ffmpeg.err"
  tr '\r' '\n' <"$work/ffmpeg.err" | grep 'frame=' | tail -1 >"$work/progress" || true
  num() { grep -o "$1=[ ]*[0-9]*" "$work/progress" | grep -o '[0-9]*$' || echo 0; }
  row "$name" "$(num frame)" "$(num dup)" "$(num drop)"
}
for run in $(seq "$runs"); do
  if [[ -n $before ]]; then record_with before "$before"; fi
  record_with lumenta "$lumenta"
  record_ffmpeg ffmpeg
  record_ffmpeg ffmpeg-t4 -threads 4
done
