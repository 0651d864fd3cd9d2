#!/usr/bin/env bash
# A stop signal (Ctrl+C in the terminal, a logout's SIGTERM) ends the window as STOP and then the
# close button would: a take recording from a real click on REC is finalised into a playable MP4
# with video and sound, the window closes, and lumenta exits with 128 + the signal. An idle window,
# asleep in its event wait, is woken and closes the same way.
# Usage: signal_window_test.sh recording:INT | recording:TERM | idle:HUP
#        | display-lost:idle | display-lost:take | display-lost:busy | display-lost:mid-frame
#        | display-lost:resizing | display-lost:dialog
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

REC_X=170
REC_Y=722

unset KR_TOKEN KR_PROFILE KR_SENTRY_DSN

# Sends the signal to lumenta and checks that it closed its window and exited with 128 + it.
signal_and_expect_exit() {
  local id=$1 name=$2 number pid status
  number=$(kill -l "$name")
  pid=$(lumenta_pid)
  [[ -n $pid ]] || fail "lumenta introuvable"
  kill -s "$name" "$pid"
  # Finalising a take on a loaded machine may take a while: the bound only catches a hang.
  status=$(wait_for_exit 90)
  [[ $status == $((128 + number)) ]] || { cat "$LUMENTA_LOG" >&2; fail "statut $status au lieu de $((128 + number))"; }
  # The shell reports a process the signal killed with the same number: only an orderly end
  # logs the window's closing.
  grep -q 'fenêtre fermée' "$LUMENTA_LOG" || { cat "$LUMENTA_LOG" >&2; fail "tué par le signal, sans fin ordonnée"; }
  ! window_viewable "$id" || fail "la fenêtre est encore affichée"
  [[ $(grep -c "SIG$name reçu" "$LUMENTA_LOG") == 1 ]] || { cat "$LUMENTA_LOG" >&2; fail "pas une ligne SIG$name"; }
}

# The take's file, from the "Enregistré" line: in the videos folder, with video and sound, every
# packet decoding without an error and both streams holding the seconds recorded.
expect_playable_take() {
  file=$(sed -n 's/.*Enregistré : \(.*\.mp4\).*/\1/p' "$LUMENTA_LOG" | head -1)
  [[ -n $file && -s $file ]] || { cat "$LUMENTA_LOG" >&2; fail "aucun fichier enregistré"; }
  [[ $(dirname "$file") == "$HOME/Videos" ]] || fail "fichier hors du dossier : $file"
  streams=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$file" | sort | paste -sd, -)
  [[ $streams == "audio,video" ]] || fail "flux : $streams"
  # Playable: every packet decodes without an error, and both streams hold the seconds recorded.
  errors=$(ffmpeg -nostdin -v error -i "$file" -f null - 2>&1 | head -5)
  [[ -z $errors ]] || fail "décodage : $errors"
  frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$file")
  video=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$file")
  audio=$(ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 "$file")
  ((frames > 0)) || fail "aucune image"
  awk -v v="$video" -v a="$audio" 'BEGIN { exit !(v > 1 && a > 1) }' ||
    fail "durées : vidéo $video s, son $audio s"
}

start_display
start_window_manager
export HOME="$WORK/home"
mkdir -p "$HOME/Videos"

# The window, tones playing, 2 s into a take started with REC.
start_take_2s_in() {
  play_tones
  KR_LOG=info,lumenta=debug,recorder_engine=debug start_lumenta
  id=$(wait_for_window)
  wait_for_configured 1
  click_at "$id" "$REC_X" "$REC_Y"
  wait_for_log 'to=Recording' 60
  wait_for_log 'encodage démarré' 60
  sleep 2
}

case ${1:?case} in
recording:*)
  signal=${1#recording:}
  start_take_2s_in

  signal_and_expect_exit "$id" "$signal"
  grep -q "SIG$signal reçu : arrêt de la prise et finalisation du fichier" "$LUMENTA_LOG" ||
    { cat "$LUMENTA_LOG" >&2; fail "le signal n'a pas arrêté la prise"; }
  # The take ended as STOP ends it, before the window closed: its result is known.
  expect_playable_take
  ;;
idle:*)
  signal=${1#idle:}
  KR_LOG=info,lumenta=debug,recorder_engine=debug start_lumenta
  id=$(wait_for_window)
  wait_for_configured 1
  # Another window takes the focus: the preview stops waking lumenta's, which sleeps in its
  # event wait until something wakes it. Only the signal's watcher does here.
  focus_another_window
  sleep 2
  signal_and_expect_exit "$id" "$signal"
  grep -q "SIG$signal reçu : fermeture de la fenêtre" "$LUMENTA_LOG" || { cat "$LUMENTA_LOG" >&2; fail "ligne du signal"; }
  ! grep -q 'Enregistré : ' "$LUMENTA_LOG" || fail "une prise a été enregistrée"
  ;;
display-lost:*)
  # The X server goes away (a crashed desktop, before any signal): a running take stops and its
  # file is finished as at a logout, then lumenta exits as after SIGHUP, with a line that says why,
  # never aborting, and nothing of its reported by a sanitizer (status 66) on its way out.
  when=${1#display-lost:}
  case $when in
  idle)
    KR_LOG=info,lumenta=debug,recorder_engine=debug start_lumenta
    id=$(wait_for_window)
    wait_for_configured 1
    ;;
  take) start_take_2s_in ;;
  busy)
    # Beside busy loops a frame lasts long enough for the server to go in its middle.
    for _ in $(seq 8); do sh -c 'while :; do :; done' & _pids+=($!); done
    start_take_2s_in
    ;;
  mid-frame)
    # A frame that took a key press is held back before it reads the window's size: the server
    # goes during the hold, and the frame goes on against a dead connection.
    export LUMENTA_TEST_KEY_FRAME_DELAY_MS=3000
    start_take_2s_in
    xdotool windowactivate --sync "$id" key shift
    sleep 0.5
    ;;
  resizing)
    # Every new size is drawn whole and swapped: the renderer reads the drawable's size again.
    start_take_2s_in
    ( for i in $(seq 200); do xdotool windowsize "$id" $((1000 + i % 40 * 10)) $((700 + i % 30 * 5)) || exit 0; sleep 0.02; done ) &
    _pids+=($!)
    sleep 0.5
    ;;
  dialog)
    # A session's stopped take, the publish dialog open over the window.
    reach_publish_dialog
    id=$WINDOW_ID
    HOME="$WORK/host"
    ;;
  *) fail "cas inconnu $1" ;;
  esac
  kill "$XVFB_PID"
  status=$(wait_for_exit 90)
  [[ $status == 129 ]] || { cat "$LUMENTA_LOG" >&2; fail "statut $status au lieu de 129"; }
  grep -q 'connexion au serveur X perdue : la fenêtre a disparu' "$LUMENTA_LOG" ||
    { cat "$LUMENTA_LOG" >&2; fail "pas de ligne sur le serveur X"; }
  if [[ $when == idle ]]; then
    ! grep -q 'Enregistré : ' "$LUMENTA_LOG" || fail "une prise a été enregistrée"
  else
    expect_playable_take
  fi
  ;;
*) fail "cas inconnu $1" ;;
esac
echo "ok"
