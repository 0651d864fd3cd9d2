#!/usr/bin/env bash
# The host publishes a take from the window and the window waits for its upload before closing:
# the host window (signed in by token) creates the session with a real click, a headless guest
# joins; the take is started and stopped as the host's worker would; the publish dialog appears,
# a title is typed and "Publier" clicked; during the upload the window is asked to close, the quit
# dialog appears, "Quitter à la fin" is clicked, and the window closes by itself once the upload is
# done, its file byte for byte on the tus host.
# quit-then-rec: REC clicked while the window waits for the upload to close: no take starts.
# Usage: publish_quit_test.sh publish-and-wait | quit-then-rec
# SCREENSHOT_DIR: where to keep the publish and quit dialogs' screenshots.
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

unset KR_TOKEN KR_PROFILE KR_SENTRY_DSN

# The quit card's "Quitter à la fin", measured on the drawn card.
quit_after_x=724
quit_after_y=439

case ${1:?case} in
publish-and-wait)
  start_display
  start_window_manager
  reach_publish_dialog
  id=$WINDOW_ID
  [[ -n ${SCREENSHOT_DIR:-} ]] && screenshot "$SCREENSHOT_DIR/publish-dialog.png"

  # Every piece of the uploads waits 15 s before the tus host takes it: the close comes during it.
  control POST /faults '{"pathPrefix":"/tus/uploads/","method":"PATCH","delayMs":15000,"count":10}' >/dev/null

  # The title, typed into the focused field; then "Publier".
  xdotool type --delay 40 "Scrim du jeudi"
  sleep 0.5
  click_at "$id" "$publish_button_x" "$publish_button_y"
  wait_for_state '(.sessions[0].takes | length) == 1' 30
  [[ $(state | jq -r '.sessions[0].takes[0].title') == "Scrim du jeudi" ]] ||
    fail "titre publié : $(state | jq -r '.sessions[0].takes[0].title')"
  # The host's upload has begun on the tus host.
  wait_for_state "[.videos[] | select(.userId == \"$ana_id\") | .videoId] as \$v |
    [.uploads[] | select(.videoId as \$id | \$v | index(\$id))] | length >= 1" 60

  request_close "$id"
  sleep 1
  window_viewable "$id" || fail "la fenêtre s'est fermée pendant l'envoi"
  [[ -n ${SCREENSHOT_DIR:-} ]] && screenshot "$SCREENSHOT_DIR/quit-dialog.png"
  click_at "$id" "$quit_after_x" "$quit_after_y"
  sleep 0.5
  # The window manager's close again while waiting: held back.
  request_close "$id"
  sleep 0.5
  window_viewable "$id" || fail "la fenêtre s'est fermée avant la fin de l'envoi"
  [[ $(state | jq --arg u "$ana_id" '[.completedUploads[] | select(.userId == $u)] | length') == 0 ]] ||
    fail "l'envoi était déjà fini : le test n'a rien montré"

  status=$(wait_for_exit 120)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  files=("$WORK/host/Videos/"*.mp4)
  [[ ${#files[@]} == 1 && -f ${files[0]} ]] || fail "fichiers ${files[*]}"
  sum=$(sha256sum "${files[0]}" | cut -d' ' -f1)
  state | jq -e --arg u "$ana_id" --arg s "$sum" \
    '[.completedUploads[] | select(.userId == $u) | .sha256] == [$s]' >/dev/null ||
    fail "aucun envoi identique à ${files[0]}"
  ;;
quit-then-rec)
  # "Quitter à la fin" while the host's upload is held, then REC: no take starts (the window would
  # close in the middle of it and nobody would stop it for the service).
  start_display
  start_window_manager
  reach_publish_dialog
  id=$WINDOW_ID
  control POST /faults '{"pathPrefix":"/tus/uploads/","method":"PATCH","delayMs":12000,"count":10}' >/dev/null
  xdotool type --delay 40 "Scrim"
  sleep 0.5
  click_at "$id" "$publish_button_x" "$publish_button_y"
  wait_for_state "[.videos[] | select(.userId == \"$ana_id\") | .videoId] as \$v |
    [.uploads[] | select(.videoId as \$id | \$v | index(\$id))] | length >= 1" 60
  request_close "$id"
  sleep 1
  click_at "$id" "$quit_after_x" "$quit_after_y"
  sleep 0.5
  # REC, the first item of the record panel (the banner sits above it).
  click_at "$id" 170 722
  sleep 2
  [[ $(state | jq -r '.sessions[0].status') == lobby ]] ||
    { state | jq '.sessions[0] | {status, startAtMs, stopAtMs}' >&2; fail "une prise a démarré pendant l'attente de fermeture"; }
  [[ $(state | jq '[.requests[] | select(.method == "POST" and (.path | endswith("/start")))] | length') == 1 ]] ||
    fail "un départ a été envoyé pendant l'attente de fermeture"
  status=$(wait_for_exit 120)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  # Whatever happened, the service keeps no take without a stop time.
  state | jq -e '[.sessions[] | select(.status == "recording" or (.currentTake != null and .currentTake.stopAtMs == null))] | length == 0' \
    >/dev/null || { state | jq '.sessions' >&2; fail "une prise reste sans arrêt"; }
  ;;
*) fail "cas inconnu $1" ;;
esac
echo "ok"
