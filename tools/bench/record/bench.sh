#!/usr/bin/env bash
# Records a 1920x1080 display showing moving content with game sound and microphone, alternately
# with `lumenta --record` and with the ffmpeg command line doing the same work (x11grab, libx264
# with the rate control lumenta uses for veryfast at 4500 kbit/s, AAC 160 kbit/s from both
# PulseAudio inputs mixed), and prints CPU seconds per recorded second, peak memory and dropped
# frames for each run. Scene "full": moving content over the whole screen; "area": a still
# desktop with one 640x360 moving area. LUMENTA_BEFORE=path adds a row for another lumenta
# binary (e.g. a build before a change) in the same run.
#
#   tools/bench/record/bench.sh [seconds=20] [runs=3] [scene=full|area]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
seconds=${1:-20}
runs=${2:-3}
scene=${3:-full}
"$root/scripts/build.sh" >/dev/null 2>&1

source "$root/scripts/lib/desktop.sh"
work=$(mktemp -d /tmp/lumenta-bench.XXXXXX)
cleanup() { stop_started; rm -rf "$work"; }
trap cleanup EXIT
start_virtual_display
start_sound_server

# Moving content (the whole screen, or one area of a still desktop) and a tone in the game sound.
if [[ $scene == area ]]; then
  ffplay -loglevel error -f lavfi -i "testsrc2=size=640x360:rate=30" -noborder -left 400 -top 300 -an >/dev/null 2>&1 &
else
  ffplay -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -noborder -left 0 -top 0 -an >/dev/null 2>&1 &
fi
_started_pids+=($!)
sox -n -r 48000 -c 2 "$work/tone.wav" synth $((seconds * runs * 3 + 60)) sine 440 vol 0.5
paplay "$work/tone.wav" &
_started_pids+=($!)
sleep 2

mkdir -p "$work/home/Videos"
printf '%-8s %4s %10s %10s %12s %8s\n' tool run cpu_s cpu/rec_s peak_MiB dropped
record_with() {
  HOME="$work/home" NO_COLOR=1 /usr/bin/time -f "%U %S %M" -o "$work/time" \
    "$2" --record "$seconds" >"$work/out" 2>"$work/err"
  read -r user sys rss <"$work/time"
  dropped=$(grep -o 'VideoStats { captured: [0-9]*, duplicated: [0-9]*, dropped: [0-9]*' "$work/err" | head -1 | grep -o '[0-9]*$')
  awk -v t="$1" -v r="$run" -v u="$user" -v s="$sys" -v m="$rss" -v d="$dropped" -v n="$seconds" \
    'BEGIN { printf "%-8s %4d %10.2f %10.3f %12.1f %8s\n", t, r, u + s, (u + s) / n, m / 1024, d }'
}
for run in $(seq "$runs"); do
  if [[ -n ${LUMENTA_BEFORE:-} ]]; then record_with before "$LUMENTA_BEFORE"; fi
  record_with lumenta "$root/build/lumenta"

  /usr/bin/time -f "%U %S %M" -o "$work/time" \
    ffmpeg -hide_banner -nostdin -y -loglevel info \
      -f x11grab -framerate 30 -video_size 1920x1080 -i "$DISPLAY" \
      -f pulse -i test_mic -f pulse -i test_sink.monitor \
      -filter_complex "[1:a][2:a]amix=inputs=2:normalize=0,aresample=48000[a]" -map 0:v -map "[a]" \
      -sws_flags bilinear -pix_fmt yuv420p \
      -c:v libx264 -preset veryfast -crf 24 -b:v 0 -maxrate 9000k -bufsize 18000k -g 150 -bf 2 \
      -x264-params keyint=150:min-keyint=30:nal-hrd=vbr \
      -c:a aac -b:a 160k -ac 2 -t "$seconds" -movflags +faststart "$work/ffmpeg.mp4" 2>"$work/ffmpeg.err"
  read -r user sys rss <"$work/time"
  dropped=$(tr '\r' '\n' <"$work/ffmpeg.err" | grep -o 'drop=[ ]*[0-9]*' | tail -1 | grep -o '[0-9]*$' || echo "?")
  awk -v t=ffmpeg -v r="$run" -v u="$user" -v s="$sys" -v m="$rss" -v d="$dropped" -v n="$seconds" \
    'BEGIN { printf "%-8s %4d %10.2f %10.3f %12.1f %8s\n", t, r, u + s, (u + s) / n, m / 1024, d }'
done
