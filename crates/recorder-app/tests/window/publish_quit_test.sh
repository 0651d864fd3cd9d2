#!/usr/bin/env bash
# The host publishes a take from the window and the window waits for its upload before closing:
# the host window (signed in by token) creates the session with a real click, a headless guest
# joins; the take is started and stopped as the host's worker would; the publish dialog appears,
# a title is typed and "Publier" clicked; during the upload the window is asked to close, the quit
# dialog appears, "Quitter à la fin" is clicked, and the window closes by itself once the upload is
# done, its file byte for byte on the tus host.
# Usage: publish_quit_test.sh publish-and-wait
# SCREENSHOT_DIR: where to keep the publish and quit dialogs' screenshots.
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

unset KR_TOKEN KR_PROFILE KR_SENTRY_DSN

# The window is 1200 × 760. The session panel's "Créer une session" is the rightmost button of
# its last body, just above the record panel (the bottom 76).
create_x=$((1200 - 12 - 20))
create_y=$((760 - 76 - 10 - 17))
# The dialogs' cards are centred; their items are placed from the card's top (stripe 4, margin 24,
# items 12 apart). Measured on the drawn cards: the publish card's title field and its "Publier"
# button; the quit card's "Quitter à la fin".
publish_title_x=600
publish_title_y=388
publish_button_x=766
publish_button_y=509
quit_after_x=724
quit_after_y=439

case ${1:?case} in
publish-and-wait)
  start_display
  start_window_manager
  start_standin --start-lead-ms 1500 --stop-lead-ms 300
  API=$KR_API_URL
  ana=$(control POST /users '{"username":"ana","token":"t-ana"}')
  ana_id=$(jq -r .user.id <<<"$ana")
  bo_token=$(control POST /users '{"username":"bo"}' | jq -r .token)
  HOST_TOKEN=$(control POST /tokens "{\"userId\":\"$ana_id\"}" | jq -r .token)
  mkdir -p "$WORK/host/Videos" "$WORK/guest/Videos"

  HOME="$WORK/host" KR_TOKEN=t-ana KR_LOG=info start_lumenta
  id=$(wait_for_window)
  wait_for_log 'Connecté à Korvala : ana' 60
  wait_for_log 'capture X11 démarrée' 60
  sleep 1

  click_at "$id" "$create_x" "$create_y"
  wait_for_state '.sessions | length == 1' 30
  SESSION_ID=$(state | jq -r '.sessions[0].id')
  code=$(state | jq -r '.sessions[0].inviteCode')

  HOME="$WORK/guest" KR_TOKEN=$bo_token NO_COLOR=1 \
    "$LUMENTA" --join-session "$code" >"$WORK/guest.out" 2>"$WORK/guest.err" &
  _pids+=($!)
  wait_for_state '[.sessions[0].participants[] | select(.isHost | not) | .isReady] == [true]' 60

  host_action start
  wait_for_state '[.sessions[0].participants[].captureOriginMs | . != null] == [true, true]' 60
  sleep 2
  host_action stop
  wait_for_state '[.sessions[0].participants[].captureDurationSeconds | . != null] == [true, true]' 60
  sleep 1.5
  [[ -n ${SCREENSHOT_DIR:-} ]] && screenshot "$SCREENSHOT_DIR/publish-dialog.png"

  # Every piece of the uploads waits 15 s before the tus host takes it: the close comes during it.
  control POST /faults '{"pathPrefix":"/tus/uploads/","method":"PATCH","delayMs":15000,"count":10}' >/dev/null

  # The title, typed; then "Publier".
  click_at "$id" "$publish_title_x" "$publish_title_y"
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
*) fail "cas inconnu $1" ;;
esac
echo "ok"
