#!/usr/bin/env bash
# A two-player session run from the window against the stand-in service: the host signs in
# through the stand-in's sign-in page (a scripted browser), creates the session with real clicks,
# a headless guest joins with its code and gets ready, the host clicks REC and STOP, the take is
# published and both files reach the tus host byte for byte; the review link and "Fermer la session" are clicked.
# Usage: session_window_test.sh two-players
# SCREENSHOT_DIR: where to keep the lobby and take screenshots. LUMENTA_TEST_ROOT: set by scripts/test.sh.
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

# The host signs in through the browser; the guest gets its token from the environment.
unset KR_TOKEN KR_PROFILE KR_SENTRY_DSN

# The window is 1200 × 760: the record panel takes the bottom 76, the session panel sits just
# above it on the right of the settings column, its buttons at the right end of its last body.
panel_bottom=$((760 - 76))
right_button_x=$((1200 - 12 - 20))
# The rightmost button of the panel's last body (margins 10, buttons 34 high).
last_body_button_y=$((panel_bottom - 10 - 17))
REC_X=170
REC_Y=722

case ${1:?case} in
two-players)
  start_display
  start_window_manager
  start_standin --start-lead-ms 1500 --stop-lead-ms 300
  API=$KR_API_URL
  WEB=$KR_WEB_URL
  ana=$(control POST /users '{"username":"ana"}')
  ana_id=$(jq -r .user.id <<<"$ana")
  bo_token=$(control POST /users '{"username":"bo"}' | jq -r .token)
  control POST /settings "{\"signInUserId\":\"$ana_id\"}" >/dev/null

  # The scripted browser: it follows the sign-in page's redirect to the loopback callback, as a
  # browser would, and notes every address it is asked to open.
  mkdir -p "$WORK/bin" "$WORK/host/Videos" "$WORK/guest/Videos"
  cat >"$WORK/bin/xdg-open" <<EOF
#!/bin/sh
echo "\$1" >>"$WORK/opened.txt"
case "\$1" in
*/companion/authorize*) exec curl -s -L -o /dev/null "\$1" ;;
esac
EOF
  chmod +x "$WORK/bin/xdg-open"

  PATH="$WORK/bin:$PATH" HOME="$WORK/host" KR_LOG=info \
    start_lumenta
  id=$(wait_for_window)
  wait_for_log 'capture X11 démarrée' 60
  sleep 1

  # Signed out: "Se connecter à Korvala"; the callback alone turns the panel to the lobby.
  click_at "$id" "$right_button_x" "$last_body_button_y"
  wait_for_log 'Connecté à Korvala : ana' 60
  grep -q "$WEB/companion/authorize" "$WORK/opened.txt" || fail "page de connexion non ouverte"
  sleep 0.5

  # The lobby: "Créer une session".
  click_at "$id" "$right_button_x" "$last_body_button_y"
  wait_for_state '.sessions | length == 1' 30
  SESSION_ID=$(state | jq -r '.sessions[0].id')
  code=$(state | jq -r '.sessions[0].inviteCode')
  HOST_TOKEN=$(control POST /tokens "{\"userId\":\"$ana_id\"}" | jq -r .token)

  HOME="$WORK/guest" KR_TOKEN=$bo_token NO_COLOR=1 \
    "$LUMENTA" --join-session "$code" >"$WORK/guest.out" 2>"$WORK/guest.err" &
  guest_pid=$!
  _pids+=("$guest_pid")
  wait_for_state '[.sessions[0].participants[] | select(.isHost | not) | .isReady] == [true]' 60
  sleep 1.5
  if [[ -n ${SCREENSHOT_DIR:-} ]]; then
    sleep 6  # the sign-in toast has gone
    screenshot "$SCREENSHOT_DIR/session-panel-lobby.png"
  fi

  # REC and STOP of the record panel, the first item of the bottom 76 points.
  click_at "$id" "$REC_X" "$REC_Y"
  wait_for_state '[.sessions[0].participants[].captureOriginMs | . != null] == [true, true]' 60
  sleep 2
  if [[ -n ${SCREENSHOT_DIR:-} ]]; then screenshot "$SCREENSHOT_DIR/session-list-take.png"; fi
  click_at "$id" "$REC_X" "$REC_Y"
  wait_for_state '[.sessions[0].participants[].captureDurationSeconds | . != null] == [true, true]' 60
  # The publish dialog's command, sent for the host as its worker sends it.
  host_action publish '{"title":"Scrim"}'
  wait_for_state '(.completedUploads | length) == 2' 120
  REVIEW_ID=$(state | jq -r '.sessions[0].takes[0].reviewId')

  # Both files on the tus host, byte for byte.
  for who in host guest; do
    files=("$WORK/$who/Videos/"*.mp4)
    [[ ${#files[@]} == 1 && -f ${files[0]} ]] || fail "$who : fichiers ${files[*]}"
    sum=$(sha256sum "${files[0]}" | cut -d' ' -f1)
    state | jq -e --arg s "$sum" '[.completedUploads[].sha256] | index($s) != null' >/dev/null ||
      fail "$who : aucun envoi identique à ${files[0]}"
  done

  # The takes card under the players card: its row's review link, rightmost on the last row.
  wait_for_log 'Vidéo envoyée sur Korvala' 30
  sleep 1
  click_at "$id" $((1200 - 12 - 30)) $((panel_bottom - 9 - 10))
  for _ in $(seq 50); do grep -q "/reviews/" "$WORK/opened.txt" && break; sleep 0.1; done
  grep -qx "$WEB/reviews/$REVIEW_ID" "$WORK/opened.txt" || fail "lien de review : $(cat "$WORK/opened.txt")"

  # "Fermer la session": the controls' body sits above the takes card (header 37, one row 38)
  # and the gap of 12 between the cards.
  # The button is enabled once the service's snapshot shows the host's video received.
  for _ in $(seq 15); do
    click_at "$id" "$right_button_x" $((panel_bottom - 38 - 37 - 12 - 10 - 17))
    sleep 1
    [[ $(state | jq -r '.sessions[0].status') == closed ]] && break
  done
  wait_for_state '.sessions[0].status == "closed"' 10
  for _ in $(seq 300); do kill -0 "$guest_pid" 2>/dev/null || break; sleep 0.1; done
  grep -qx 'session terminée' "$WORK/guest.out" || fail "l'invité n'a pas vu la fin : $(cat "$WORK/guest.out" "$WORK/guest.err")"

  request_close "$id"
  status=$(wait_for_exit 30)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  ;;
*) fail "cas inconnu $1" ;;
esac
echo "ok"
