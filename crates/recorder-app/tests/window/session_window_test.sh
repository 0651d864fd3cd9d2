#!/usr/bin/env bash
# A two-player session run from the window against the stand-in service: the host signs in
# through the stand-in's sign-in page (a scripted browser), creates the session with real clicks,
# a headless guest joins with its code and gets ready, the host clicks REC and STOP, the take is
# published and both files reach the tus host byte for byte; the review link and "Fermer la session" are clicked.
# close-mid-take: the host closes its window during the take; double-click: REC double-clicked.
# Usage: session_window_test.sh two-players | close-mid-take | double-click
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

# The host's window signed in with a session whose guest (headless) is ready; extra arguments go
# to the stand-in. Sets id, guest_pid, SESSION_ID and HOST_TOKEN.
host_and_ready_guest() {
  start_display
  start_window_manager
  start_standin "$@"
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

  PATH="$WORK/bin:$PATH" HOME="$WORK/host" KR_LOG=info,lumenta::window=trace \
    start_lumenta
  id=$(wait_for_window)
  wait_for_log 'capture X11 démarrée' 60
  wait_for_shown_after "$LUMENTA_LOG" 'capture X11 démarrée'
  sleep 1

  # Signed out: "Se connecter à Korvala"; the callback alone turns the panel to the lobby.
  click_at "$id" "$right_button_x" "$last_body_button_y"
  wait_for_log 'Connecté à Korvala : ana' 60
  grep -q "$WEB/companion/authorize" "$WORK/opened.txt" || fail "page de connexion non ouverte"
  wait_for_shown_after "$LUMENTA_LOG" 'Connecté à Korvala : ana'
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
}

# The one MP4 a player recorded, checked playable; prints its video duration in seconds.
playable_take() {
  local files=("$WORK/$1/Videos/"*.mp4)
  [[ ${#files[@]} == 1 && -s ${files[0]} ]] || fail "$1 : fichiers ${files[*]}"
  local errors
  errors=$(ffmpeg -nostdin -v error -i "${files[0]}" -f null - 2>&1 | head -5)
  [[ -z $errors ]] || fail "$1 : décodage : $errors"
  ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "${files[0]}"
}

case ${1:?case} in
two-players)
  host_and_ready_guest --start-lead-ms 1500 --stop-lead-ms 300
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
close-mid-take)
  # The host closes its window through the window manager while the take runs: the take stops
  # for everyone first, both files are finalised, then the window closes.
  host_and_ready_guest --start-lead-ms 1500 --stop-lead-ms 300
  click_at "$id" "$REC_X" "$REC_Y"
  wait_for_state '[.sessions[0].participants[].captureOriginMs | . != null] == [true, true]' 60
  sleep 3
  closed_at=$(date +%s%3N)
  request_close "$id"
  wait_for_state '.sessions[0].status == "stopped"' 10
  # The guest's take ends at the service's stop instant (300 ms after the stop): generous bound
  # for a loaded machine's finalisation.
  for _ in $(seq 150); do grep -q '^enregistré : ' "$WORK/guest.out" && break; sleep 0.1; done
  grep -q '^enregistré : ' "$WORK/guest.out" || fail "la prise de l'invité continue : $(cat "$WORK/guest.err")"
  status=$(wait_for_exit 60)
  [[ $status == 0 ]] || { cat "$LUMENTA_LOG"; fail "statut $status"; }
  grep -q "fermeture demandée : la prise s'arrête pour toute la session d'abord" "$LUMENTA_LOG" ||
    { cat "$LUMENTA_LOG" >&2; fail "pas d'arrêt à la fermeture"; }
  start_ms=$(state | jq -r '.sessions[0].startAtMs | floor')
  stop_ms=$(state | jq -r '.sessions[0].stopAtMs | floor')
  ((stop_ms > start_ms && stop_ms > closed_at && stop_ms - closed_at < 5000)) || fail "arrêt à $stop_ms pour un départ à $start_ms, fermeture à $closed_at"
  # Each file runs from its player's own start (a loaded machine may start one late) to the stop.
  # A sanitized build records slower than real time and drops frames past the kept start, as
  # designed, so its files are only checked playable.
  for who in host guest; do
    [[ $who == host ]] && host_flag=true || host_flag=false
    origin_ms=$(state | jq -r ".sessions[0].participants[] | select(.isHost == $host_flag) | .captureOriginMs | floor")
    take=$(awk -v a="$origin_ms" -v b="$stop_ms" 'BEGIN { print (b - a) / 1000 }')
    duration=$(playable_take "$who")
    [[ -z ${LUMENTA_SANITIZE:-} ]] || continue
    awk -v d="$duration" -v t="$take" 'BEGIN { exit !(d > t - 1 && d < t + 1) }' ||
      fail "$who : $duration s pour une prise de $take s (départ de la session $start_ms, le sien $origin_ms)"
  done
  ;;
double-click)
  # The host double-clicks REC, then clicks again during the countdown: one take starts, nothing
  # stops it before its start instant; the STOP after it stops it after the start time.
  host_and_ready_guest --start-lead-ms 1500 --stop-lead-ms 300
  xdotool mousemove --window "$id" "$REC_X" "$REC_Y" sleep 0.1 click --repeat 2 --delay 120 1
  wait_for_state '.sessions[0].status == "recording"' 30
  sleep 0.5
  click_at "$id" "$REC_X" "$REC_Y"
  countdown_click_ms=$(date +%s%3N)
  wait_for_state '[.sessions[0].participants[].captureOriginMs | . != null] == [true, true]' 60
  sleep 2
  # Never a stop before the start. On a loaded machine the countdown click may reach the window's
  # frame only after the start instant, where it is a STOP like any other.
  [[ $(state | jq -r '.sessions[0] | .stopAtMs == null or .stopAtMs > .startAtMs') == true ]] ||
    { state | jq . >&2; fail "la prise s'est arrêtée avant son départ"; }
  [[ $(state | jq '[.requests[] | select(.method == "POST" and (.path | endswith("/start")))] | length') == 1 ]] ||
    { state | jq . >&2; fail "plus d'un départ envoyé"; }
  [[ $(state | jq -r '.sessions[0].status') == recording ]] && click_at "$id" "$REC_X" "$REC_Y"
  wait_for_state '[.sessions[0].participants[].captureDurationSeconds | . != null] == [true, true]' 60
  start_ms=$(state | jq -r '.sessions[0].startAtMs | floor')
  stop_ms=$(state | jq -r '.sessions[0].stopAtMs | floor')
  # A countdown click taken before the start instant changes nothing: the take then runs until
  # the STOP clicked a second after it. One sent late (a loaded machine polls the state slowly)
  # or taken late (a sanitized build's slow frame) may land after the start, where it is that
  # STOP: there the stop only follows the start.
  min_take_ms=1000
  if [[ -n ${LUMENTA_SANITIZE:-} ]] || ((countdown_click_ms + 500 > start_ms)); then min_take_ms=0; fi
  ((stop_ms > start_ms + min_take_ms)) || fail "arrêt à $stop_ms pour un départ à $start_ms"
  for who in host guest; do
    duration=$(playable_take "$who")
    ((min_take_ms == 0)) || awk -v d="$duration" 'BEGIN { exit !(d > 1) }' || fail "$who : prise de $duration s"
  done
  ;;
*) fail "cas inconnu $1" ;;
esac
echo "ok"
