#!/usr/bin/env bash
# A player records from the window: types the output folder, clicks REC, waits, clicks STOP; the
# MP4 lands in that folder with video and sound. Screenshots of the window while recording and
# once idle again are checked (and kept in $SCREENSHOT_DIR when set).
# Usage: record_from_window_test.sh <case>
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

# Places in the window (1200×760): the record panel is the bottom 76 points, REC/STOP its first
# item 20 points in; the settings column's output field follows its audio rows.
REC_X=170
REC_Y=722
OUTPUT_X=160
OUTPUT_Y=551

# The colour of one pixel of a picture, as "r,g,b".
pixel() {
  convert "$1" -format '%[fx:int(255*p{'"$2"','"$3"'}.r)],%[fx:int(255*p{'"$2"','"$3"'}.g)],%[fx:int(255*p{'"$2"','"$3"'}.b)]' info:
}

case ${1:?case} in
real-clicks)
  start_display
  start_window_manager
  export HOME="$WORK/home"
  mkdir -p "$HOME/Videos" "$WORK/prises"
  play_tones
  KR_LOG=info,lumenta=debug,recorder_engine=debug start_lumenta
  id=$(wait_for_window)
  # A configuration reaches the engine only while it is idle: wait for the first one to be applied.
  wait_for_configured 1

  # The output folder, typed as a player would, with stray spaces the field trims.
  # Keys go to the focused window through XTEST (events sent to a window are ignored).
  xdotool windowactivate --sync "$id"
  click_at "$id" "$OUTPUT_X" "$OUTPUT_Y"
  sleep 0.3
  # Typed while the window is busy (stopped for a moment, as a loaded machine does), so that the
  # shortcut and the text reach it in one batch: the text must still replace what was selected.
  window_pid=$(xdotool getwindowpid "$id")
  kill -STOP "$window_pid"
  xdotool key ctrl+a BackSpace
  xdotool type --delay 20 "  $WORK/prises "
  kill -CONT "$window_pid"
  applied=$(grep -c 'from=Configuring to=Idle' "$LUMENTA_LOG" || true)
  click_at "$id" 700 300
  wait_for_configured $((applied + 1))

  click_at "$id" "$REC_X" "$REC_Y"
  wait_for_log 'to=Recording' 60
  sleep 3
  import -window "$id" "$WORK/recording.png"
  # STOP is drawn light where REC was accent red; the compact audio rows replace the settings.
  stop=$(pixel "$WORK/recording.png" 40 "$REC_Y")
  [[ $stop == "243,233,234" || $stop == "255,255,255" ]] || fail "pas de bouton STOP ($stop)"
  frame=$(pixel "$WORK/recording.png" 16 600)
  [[ $frame == "53,35,42" ]] || fail "pas de rangées audio compactes ($frame)"
  if [[ -n ${SCREENSHOT_DIR:-} ]]; then cp "$WORK/recording.png" "$SCREENSHOT_DIR/window-recording.png"; fi

  click_at "$id" "$REC_X" "$REC_Y"
  wait_for_log 'Enregistré : ' 60
  file=$(sed -n 's/.*Enregistré : \(.*\.mp4\).*/\1/p' "$LUMENTA_LOG" | head -1)
  [[ $(dirname "$file") == "$WORK/prises" ]] || { cat "$LUMENTA_LOG" >&2; fail "fichier hors du dossier choisi : $file"; }
  [[ -s $file ]] || fail "fichier absent : $file"
  streams=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$file" | sort | paste -sd, -)
  [[ $streams == "audio,video" ]] || fail "flux : $streams"
  volume=$(ffmpeg -nostdin -v info -i "$file" -af volumedetect -f null - 2>&1 | sed -n 's/.*max_volume: \(-\?[0-9.]*\) dB.*/\1/p')
  awk -v v="$volume" 'BEGIN { exit !(v > -20) }' || fail "son trop faible : $volume dB"

  # Idle again: REC is back and the last recording is offered.
  sleep 1
  import -window "$id" "$WORK/idle.png"
  rec=$(pixel "$WORK/idle.png" 40 "$REC_Y")
  [[ $rec == "255,59,92" || $rec == "255,87,115" ]] || fail "pas de bouton REC ($rec)"
  if [[ -n ${SCREENSHOT_DIR:-} ]]; then cp "$WORK/idle.png" "$SCREENSHOT_DIR/window-idle.png"; fi

  request_close "$id"
  status=$(wait_for_exit 30)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  ;;
double-click)
  # A double click on REC (two clicks 120 ms apart) starts one take and stops nothing.
  start_display
  start_window_manager
  export HOME="$WORK/home"
  mkdir -p "$HOME/Videos"
  KR_LOG=info,lumenta=debug,recorder_engine=debug start_lumenta
  id=$(wait_for_window)
  wait_for_configured 1
  xdotool mousemove --window "$id" "$REC_X" "$REC_Y" sleep 0.1 click --repeat 2 --delay 120 1
  wait_for_log 'to=Recording' 60
  sleep 3
  # Whether the engine had said Recording yet or not, the second click sends nothing: no stop,
  # and no second start refused.
  ! grep -q 'to=Stopping' "$LUMENTA_LOG" || { cat "$LUMENTA_LOG" >&2; fail "le second clic a arrêté la prise"; }
  ! grep -q "impossible dans l'état" "$LUMENTA_LOG" || { cat "$LUMENTA_LOG" >&2; fail "le second clic a agi"; }
  click_at "$id" "$REC_X" "$REC_Y"
  wait_for_log 'Enregistré : ' 60
  file=$(sed -n 's/.*Enregistré : \(.*\.mp4\).*/\1/p' "$LUMENTA_LOG" | head -1)
  duration=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$file")
  awk -v d="$duration" 'BEGIN { exit !(d > 2) }' || fail "prise de $duration s"
  [[ $(grep -c 'Enregistré : ' "$LUMENTA_LOG") == 1 ]] || fail "plus d'une prise"
  request_close "$id"
  status=$(wait_for_exit 30)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  ;;
sound-from-the-start)
  # A game's sound already plays through a player that buffers far ahead (as games and browsers
  # do) when the window starts, and REC is clicked as soon as the window hears it: the file's
  # sound is whole from its first picture (no leading silence over 20 ms, no silent run of 5 ms)
  # while the new streams settle. What the sink had rendered ahead before the window connected
  # reaches no capture (up to two seconds of it): REC waits for the first sound only here, in the
  # test. A sound server of the test's own: nothing else plays into it.
  start_display
  start_window_manager
  start_quiet_sound_server
  export HOME="$WORK/home"
  mkdir -p "$HOME/Videos"
  ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t):s=48000:c=stereo" \
    -f pulse -device test_sink "buffering player" >"$WORK/player.err" 2>&1 &
  _pids+=($!)
  # The player is heard once its stream is up and it has filled what it buffers ahead (two
  # seconds, at the pace it plays): before that the sink really is silent.
  for _ in $(seq 400); do [[ -n $(pactl list short sink-inputs 2>/dev/null) ]] && break; sleep 0.05; done
  [[ -n $(pactl list short sink-inputs 2>/dev/null) ]] || fail "le lecteur ne joue pas : $(cat "$WORK/player.err")"
  sleep 2.5
  KR_LOG=info,lumenta=debug,recorder_engine=debug,recorder_capture::audio=debug start_lumenta
  id=$(wait_for_window)
  wait_for_configured 1
  wait_for_log 'son daté channel=System' 60
  click_at "$id" "$REC_X" "$REC_Y"
  wait_for_log 'to=Recording' 60
  sleep 3
  click_at "$id" "$REC_X" "$REC_Y"
  wait_for_log 'Enregistré : ' 60
  file=$(sed -n 's/.*Enregistré : \(.*\.mp4\).*/\1/p' "$LUMENTA_LOG" | head -1)
  [[ -s $file ]] || fail "fichier absent : $file"
  # The pictures' span and the sound's, on the file's own timeline.
  read -r first last < <(ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$file" |
    sort -g | awk 'NR == 1 { first = $1 } { last = $1 } END { print first, last }')
  sound_from=$(ffprobe -v error -select_streams a:0 -show_entries stream=start_time -of csv=p=0 "$file")
  ffmpeg -nostdin -copyts -i "$file" -map 0:a -af silencedetect=n=0.01:d=0.005 -f null - 2>&1 |
    grep -o 'silence_\(start\|end\): [-0-9.e]*' >"$WORK/silences" || true
  # Silence may end at most 20 ms after the first picture; none may start after that and before the last.
  awk -v first="$first" -v last="$last" -v from="$sound_from" '
    BEGIN { if (from > first + 0.020) { printf "le son commence %.0f ms après la première image\n", (from - first) * 1000; bad = 1 } }
    /silence_start/ { start = $2; open = 1 }
    /silence_end/ {
      open = 0
      if ($2 > first + 0.020 && start < last) { printf "silence de %.3f à %.3f s\n", start, $2; bad = 1 }
    }
    END { if (open && start < last) { printf "silence dès %.3f s\n", start; bad = 1 }; exit bad }
  ' "$WORK/silences" >"$WORK/verdict" || { cat "$LUMENTA_LOG" >&2; fail "son incomplet : $(paste -sd ' ' "$WORK/verdict") (images de $first à $last s)"; }
  request_close "$id"
  status=$(wait_for_exit 30)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  ;;
*) fail "cas inconnu $1" ;;
esac
echo "ok"
